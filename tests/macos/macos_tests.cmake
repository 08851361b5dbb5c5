# The macOS test build, cross-built beside the executable and not run here
# (there is no Mac): the tests that the Windows build also runs, which need
# neither a real FFmpeg nor Linux's /proc, plus the stop source that macOS
# builds depend on. On a Mac it runs as it is.
set(VEXMOOR_MACOS_TEST_SOURCES
  api/multipart_test.cpp common/blocking_test.cpp common/stop_token_test.cpp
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
  support/fake_storage_server.cpp support/http_client.cpp support/temp_env.cpp)
list(TRANSFORM VEXMOOR_MACOS_TEST_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

add_executable(vexmoor_tests ${VEXMOOR_MACOS_TEST_SOURCES})
target_include_directories(vexmoor_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vexmoor_tests PRIVATE vexmoor_core vexmoor_warnings GTest::gtest GTest::gtest_main
                                            SQLite::SQLite3)
target_compile_definitions(vexmoor_tests PRIVATE VEXMOOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 VEXMOOR_SERVICE_EXE="$<TARGET_FILE:vexmoor-transcoder>")
add_dependencies(vexmoor_tests vexmoor-transcoder)
# The headers the other builds precompile for the tests, included outright:
# Zig's clang makes no precompiled headers, and test files lean on them.
foreach(header string vector optional filesystem functional chrono thread gtest/gtest.h nlohmann/json.hpp
               fmt/format.h ${PROJECT_SOURCE_DIR}/src/common/asio.hpp)
  target_compile_options(vexmoor_tests PRIVATE "SHELL:-include ${header}")
endforeach()
