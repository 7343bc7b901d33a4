# Addresses and keys the program talks to are fixed when it is built: nothing at run time
# (environment, files) may redirect them. Test builds override them with loopback values.
set(PARLOMO_CLOUD_URL "wss://realtime.parlomo.app/v1/realtime" CACHE STRING
    "WebSocket address of the cloud realtime transcription service")

# The update service and the key that signs its tokens. The default values are placeholders
# that a release build replaces: the modulus belongs to a key pair whose private half was
# thrown away, so a default build accepts no update at all.
set(PARLOMO_UPDATE_PUBLIC_MODULUS
    "ri9pv8lM-cYsqparEQJvlq0r1jTF4i8rf0D7GrZYIGHMj-cAUOJ26IRAeAqKgl5VICYgrpdk9U1w_VgX4UlSvk784PdEcDKq8CAkAqU51M-m_7NONNr3KxcCQ8rN1e1tPlJi2MBck_n_UTPW_btv__mpqqUbMh_Cs-_0HV9Zts0JWQMYZzwdlMiHeagV0im4lOlczMmv9trihy3C1I5aAmG3l91zuRNT7TqgklIMMj0oOtLXr5u4BKMvTM8j65qpny6MlHaECNTQ6a2r_wq6TgCsv-tkUEv9ApTZ5rDqCkC3HcdZojxlKKwq5LaEgeq8G9UFrUVbMj2ZtbpMIXxkGw"
    CACHE STRING "Modulus of the update signing key (2048-bit RSA), big-endian, base64url without padding")
set(PARLOMO_UPDATE_PUBLIC_EXPONENT "AQAB" CACHE STRING
    "Public exponent of the update signing key, big-endian, base64url without padding")
set(PARLOMO_UPDATE_API_ROOT "https://updates.parlomo.app" CACHE STRING
    "https root (scheme and host, no path) of the update service")
set(PARLOMO_UPDATE_HOSTS "updates.parlomo.app;downloads.parlomo.app" CACHE STRING
    "The two host names (lower case, separated by \";\") that may serve update archives and notice pages")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/parlomo/build_config.h @ONLY)
set(PARLOMO_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
