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
# Where local transcription gets its engine runtime and its model. The model's digests below
# are placeholders: a release build sets the published ones (a model whose digest does not
# match is never installed).
set(PARLOMO_MODELS_BASE "https://models.parlomo.app" CACHE STRING
    "Scheme and host of the engine runtime download host (https, no path, no trailing slash)")
set(PARLOMO_WHISPER_MODEL_BASE
    "https://huggingface.co/parlomo/faster-whisper-large-v3-turbo-ct2/resolve/0000000000000000000000000000000000000000/"
    CACHE STRING "Address of the Whisper model repository at its pinned revision, ending in /")
set(_placeholder_digest "0000000000000000000000000000000000000000000000000000000000000000")
set(PARLOMO_WHISPER_MODEL_FILES
    "config.json:2263:${_placeholder_digest};model.bin:1617884929:${_placeholder_digest};preprocessor_config.json:340:${_placeholder_digest};tokenizer.json:2710337:${_placeholder_digest};vocabulary.json:1068114:${_placeholder_digest}"
    CACHE STRING "The Whisper model's files as name:size:sha256 records separated by ;")

# Each address and key is checked here, and every one of the wrong form is named with the form
# it needs, rather than built into a program that cannot reach its service, accepts no update or
# never finds its model. All go into C++ strings, so none may hold a quote or a backslash.
set(setting_errors "")
if(NOT PARLOMO_CLOUD_URL MATCHES "^wss?://[^/?#@ \"\\\\]+(/[^?# \"\\\\]*)?$")
  string(APPEND setting_errors "\nPARLOMO_CLOUD_URL must be a WebSocket address: ws:// or wss://, a host, and a path "
                               "(such as wss://realtime.parlomo.app/v1/realtime); it is '${PARLOMO_CLOUD_URL}'")
endif()
string(LENGTH "${PARLOMO_UPDATE_PUBLIC_MODULUS}" modulus_length)
if(NOT PARLOMO_UPDATE_PUBLIC_MODULUS MATCHES "^[A-Za-z0-9_-]+$" OR NOT modulus_length EQUAL 342)
  string(APPEND setting_errors "\nPARLOMO_UPDATE_PUBLIC_MODULUS must be the 2048-bit modulus as big-endian bytes in "
                               "base64url without padding: 342 characters among A-Z a-z 0-9 - _ (it has ${modulus_length})")
endif()
string(LENGTH "${PARLOMO_UPDATE_PUBLIC_EXPONENT}" exponent_length)
if(NOT PARLOMO_UPDATE_PUBLIC_EXPONENT MATCHES "^[A-Za-z0-9_-]+$" OR NOT exponent_length EQUAL 4)
  string(APPEND setting_errors "\nPARLOMO_UPDATE_PUBLIC_EXPONENT must be the public exponent in base64url without padding: "
                               "4 characters among A-Z a-z 0-9 - _ (AQAB for 65537); it is '${PARLOMO_UPDATE_PUBLIC_EXPONENT}'")
endif()
if(NOT PARLOMO_UPDATE_API_ROOT MATCHES "^https://[^/?#@ \"\\\\]+$")
  string(APPEND setting_errors "\nPARLOMO_UPDATE_API_ROOT must be https:// and a host (a port allowed), without path or "
                               "trailing /; it is '${PARLOMO_UPDATE_API_ROOT}'")
endif()
if(NOT PARLOMO_UPDATE_HOSTS MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?;[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  string(APPEND setting_errors "\nPARLOMO_UPDATE_HOSTS must be two lower-case host names separated by ';' "
                               "(such as updates.parlomo.app;downloads.parlomo.app); it is '${PARLOMO_UPDATE_HOSTS}'")
endif()
if(NOT PARLOMO_MODELS_BASE MATCHES "^https://[^/?#@ \"\\\\]+$")
  string(APPEND setting_errors "\nPARLOMO_MODELS_BASE must be https:// and a host (a port allowed), without path or "
                               "trailing /; it is '${PARLOMO_MODELS_BASE}'")
endif()
if(NOT PARLOMO_WHISPER_MODEL_BASE MATCHES "^https://[^/?#@ \"\\\\]+/[^?# \"\\\\]*/$")
  string(APPEND setting_errors "\nPARLOMO_WHISPER_MODEL_BASE must be an https:// address with a path ending in /; "
                               "it is '${PARLOMO_WHISPER_MODEL_BASE}'")
endif()
# Provisioning fetches and checks exactly the files listed, and the model is whole only with
# these five: a list that leaves one out would install a model the engine cannot load.
set(whisper_model_file_names config.json model.bin preprocessor_config.json tokenizer.json vocabulary.json)
set(model_file_names "")
set(PARLOMO_WHISPER_MODEL_FILES_INITIALIZER "")
foreach(record IN LISTS PARLOMO_WHISPER_MODEL_FILES)
  set(file_digest "")
  set(file_size "")
  if(record MATCHES "^([A-Za-z0-9_.-]+):([1-9][0-9]*):([0-9a-f]+)$")
    set(file_name "${CMAKE_MATCH_1}")
    set(file_size "${CMAKE_MATCH_2}")
    set(file_digest "${CMAKE_MATCH_3}")
  endif()
  string(LENGTH "${file_digest}" digest_length)
  # 18 digits stay within a long long; more would wrap into a size no download ever has.
  string(LENGTH "${file_size}" size_length)
  if(NOT digest_length EQUAL 64 OR size_length GREATER 18)
    string(APPEND setting_errors "\nPARLOMO_WHISPER_MODEL_FILES must be name:size:sha256 records separated by ';' "
                                 "(a size in bytes, 64 lower-case hexadecimal digits); '${record}' is not")
  else()
    list(APPEND model_file_names "${file_name}")
    string(APPEND PARLOMO_WHISPER_MODEL_FILES_INITIALIZER "    {\"${file_name}\", ${file_size}LL, \"${file_digest}\"},\n")
  endif()
endforeach()
if(NOT "${model_file_names}" STREQUAL "${whisper_model_file_names}")
  list(JOIN whisper_model_file_names ", " expected_names)
  list(JOIN model_file_names ", " given_names)
  string(APPEND setting_errors "\nPARLOMO_WHISPER_MODEL_FILES must name the model's five files, in this order: "
                               "${expected_names}; it names '${given_names}'")
endif()
if(NOT setting_errors STREQUAL "")
  message(FATAL_ERROR "Build settings of the wrong form:${setting_errors}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/parlomo/build_config.h @ONLY)
set(PARLOMO_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
