# Addresses and keys the program talks to are fixed when it is built: nothing at run time
# (environment, files) may redirect them. Test builds override them with loopback values.
set(PARLOMO_CLOUD_URL "wss://realtime.parlomo.app/v1/realtime" CACHE STRING
    "WebSocket address of the cloud realtime transcription service")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/parlomo/build_config.h @ONLY)
set(PARLOMO_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
