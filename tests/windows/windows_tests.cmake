# The Windows test build, run under Wine (the toolchain file makes Wine the
# emulator of test executables). It holds the tests that need neither a
# real FFmpeg (there is no Windows FFmpeg on the build machine) nor POSIX
# processes; the stand-in FFmpeg becomes a Windows program, and the
# Node.js peers drive the real executable from the Linux side.
set(VEXMOOR_WINDOWS_TEST_SOURCES
  api/multipart_test.cpp common/blocking_test.cpp common/decimal_test.cpp common/stop_token_test.cpp
  config/settings_load_test.cpp config/settings_save_test.cpp config/settings_update_test.cpp
  host/access_policy_test.cpp host/log_tail_test.cpp host/router_test.cpp
  jobqueue/job_queue_test.cpp jobqueue/job_store_rows_test.cpp jobqueue/job_store_schema_test.cpp
  jobqueue/job_time_test.cpp jobqueue/job_worker_store_test.cpp jobqueue/sequence_settings_test.cpp
  jobqueue/job_progress_store_test.cpp jobqueue/job_estimate_test.cpp
  platform/platform_paths_test.cpp platform/process_arguments_test.cpp
  sequence/color_management_test.cpp sequence/detection_test.cpp
  transcoder/encoder_detection_test.cpp transcoder/fake_ffmpeg.cpp transcoder/presets_test.cpp
  transcoder/transcoder_test_support.cpp
  uploader/http_client_test.cpp uploader/presigned_transfer_test.cpp uploader/md5_test.cpp
  uploader/upload_state_test.cpp
  support/fake_storage_server.cpp support/http_client.cpp support/temp_env.cpp
  windows/child_process_test.cpp windows/exr_frames_test.cpp windows/narrow_paths_test.cpp)
list(TRANSFORM VEXMOOR_WINDOWS_TEST_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

# Built beside the tests, which copy it into their folders as ffmpeg.exe
# and ffprobe.exe.
add_executable(stand_in_ffmpeg windows/stand_in_ffmpeg.cpp)
target_link_options(stand_in_ffmpeg PRIVATE -municode -static)
target_link_libraries(stand_in_ffmpeg PRIVATE vexmoor_warnings)

add_executable(vexmoor_tests ${VEXMOOR_WINDOWS_TEST_SOURCES})
target_include_directories(vexmoor_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vexmoor_tests PRIVATE vexmoor_core vexmoor_warnings GTest::gtest GTest::gtest_main
                                            SQLite::SQLite3)
target_link_options(vexmoor_tests PRIVATE -static)
# GCC 12 at -O3 reports std::string concatenations as out of bounds (a known
# false positive of its inlined char_traits copies).
target_compile_options(vexmoor_tests PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
target_compile_definitions(vexmoor_tests PRIVATE VEXMOOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(vexmoor_tests stand_in_ffmpeg vexmoor-transcoder)
vexmoor_ship_burn_in_font(vexmoor_tests)
target_precompile_headers(vexmoor_tests PRIVATE
  <string> <vector> <optional> <filesystem> <functional> <chrono> <thread>
  <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h> ${PROJECT_SOURCE_DIR}/src/common/asio.hpp)
# One Wine process for the whole program: each start costs seconds. The
# output lists every skipped test with its reason.
add_test(NAME windows_unit_tests COMMAND vexmoor_tests)

# The rest of the suite runs in the Linux build only; said in the output.
add_test(NAME linux_only_tests COMMAND sh -c
  "echo 'Not in the Windows build: the tests of transcodes, thumbnails, probes, progress, image sequences and frames (they need a real FFmpeg; none for Windows here), of the service process, hostile clients, killed services and shut-down (POSIX processes and signals), and of the media and legacy uploads (the Node.js peers). The end-to-end test runs the Windows executable under Wine instead.'; exit 77")
set_tests_properties(linux_only_tests PROPERTIES SKIP_RETURN_CODE 77)

# The real executable under Wine, driven from the Linux side with the
# stand-in media service and storage.
find_program(NODE_EXECUTABLE node REQUIRED)
# The burn-in comparison runs the Linux build's service too (scripts/test.sh
# builds it first).
set(VEXMOOR_LINUX_SERVICE_EXE ${PROJECT_SOURCE_DIR}/build/test/vexmoor-transcoder
    CACHE FILEPATH "The Linux build's service, whose burn-ins the Windows build's must match")
add_test(NAME wine_end_to_end COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/windows/)
set_tests_properties(wine_end_to_end PROPERTIES TIMEOUT 600 ENVIRONMENT
  "VEXMOOR_WINDOWS_EXE=$<TARGET_FILE:vexmoor-transcoder>;VEXMOOR_STAND_IN_FFMPEG=$<TARGET_FILE:stand_in_ffmpeg>;VEXMOOR_LINUX_EXE=${VEXMOOR_LINUX_SERVICE_EXE}")
