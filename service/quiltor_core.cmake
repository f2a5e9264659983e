# The update dialog without its widgets: the poll and update workers, the timer's decisions, the
# engine callback's table and the unattended station's clean-up. Qt-free, so its tests need no display.
add_library(quiltor_core STATIC
  core/quiltor_controller.cpp
  core/worker_threads.cpp
  core/callback_table.cpp
  core/auto_destruction.cpp
)
target_include_directories(quiltor_core PUBLIC include)
target_link_libraries(quiltor_core PUBLIC quiltor_slots Threads::Threads PRIVATE phoneupd::platform)
phoneupd_warnings(quiltor_core)

phoneupd_test(quiltor_core_tests
  SOURCES tests/quiltor_controller_test.cpp tests/quiltor_cleanup_test.cpp tests/worker_threads_test.cpp
  LIBS quiltor_core phoneupd::platform)
