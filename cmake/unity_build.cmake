# KVOX_UNITY_BUILD: the library, the software adapter and the tools' media library compiled in
# batches of source files, one compiler run each, instead of one run a file. From scratch that
# is a fraction of the steps and of the compiler's time (the headers are read once a batch);
# scripts/run-main.sh builds the main job so on a fresh clone. Changing one file recompiles its
# batch, so day-to-day builds keep it off.
option(KVOX_UNITY_BUILD "Compile the library and the main job's tools in batches of files" OFF)
set(KVOX_UNITY_SKIP "" CACHE STRING
  "Sources compiled alone in a batched build (scripts/build.sh adds those of a failed batch)")
if(KVOX_UNITY_BUILD)
  set_target_properties(kestavox_obj qfab qsa kvox_conformance kvox_media PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # Files whose file-local names are also another file's in the same batch: compiled alone.
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/sdp/smpte2110_video.cpp
    ${CMAKE_SOURCE_DIR}/sdp/smpte2110_module.cpp
    ${CMAKE_SOURCE_DIR}/core/steering/rtp_dhds_steering_flows.cpp
    ${CMAKE_SOURCE_DIR}/platform/adapter/engine_rx_steering.cpp
    ${CMAKE_SOURCE_DIR}/core/steering/rtp_dhds_steering_layout.cpp
    ${CMAKE_SOURCE_DIR}/core/session/session_tx_media_setup.cpp
    ${CMAKE_SOURCE_DIR}/core/rx/ring_rx_qfab_flows.cpp
    ${CMAKE_SOURCE_DIR}/platform/adapter/completion_queue.cpp
    ${CMAKE_SOURCE_DIR}/platform/qsa/qsa_sockets.cpp
    ${CMAKE_SOURCE_DIR}/tools/media/anc_format.cpp
    ${KVOX_UNITY_SKIP}
    TARGET_DIRECTORY kestavox_obj qfab qsa kvox_conformance kvox_media
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
