# Quiltor's instance slots, command line and colour words (no Qt), and its small widgets: the
# colour label, the question box and the "IMEI missing" question, the property sheet, the folder dialog and the dialogs' poll timer.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(quiltor_slots STATIC
  core/instance_slots.cpp
  core/color_word.cpp
)
target_include_directories(quiltor_slots PUBLIC include)
target_link_libraries(quiltor_slots PUBLIC phoneupd::platform)
phoneupd_warnings(quiltor_slots)

add_library(quiltor_widgets STATIC
  app/color_label.cpp
  app/question_dialog.cpp
  app/dlg_is_lqt.cpp
  app/basic_sheet2.cpp
  app/folder_dialog.cpp
  app/poll_timer.cpp
)
set_target_properties(quiltor_widgets PROPERTIES AUTOMOC ON)
target_include_directories(quiltor_widgets PUBLIC app)
target_link_libraries(quiltor_widgets PUBLIC quiltor_slots Qt6::Widgets)
phoneupd_warnings(quiltor_widgets)

# A copy of the program as far as the slots go: claims a slot, says which, and waits to be told
# to end (or to be killed), for the tests of copies that start and die side by side.
add_executable(slot_probe tests/slot_probe.cpp)
target_link_libraries(slot_probe PRIVATE quiltor_slots)
phoneupd_warnings(slot_probe)

phoneupd_test(quiltor_slots_tests
  SOURCES tests/instance_slots_test.cpp
  LIBS quiltor_slots phoneupd::platform)
target_compile_definitions(quiltor_slots_tests PRIVATE SLOT_PROBE_PROGRAM="$<TARGET_FILE:slot_probe>")
add_dependencies(quiltor_slots_tests slot_probe)

# The main of every Quiltor widget test binary: the offscreen platform, no D-Bus, Qt's settings in a
# temporary folder.
add_library(quiltor_qt_test_main OBJECT tests/qt_test_main.cpp)
target_link_libraries(quiltor_qt_test_main PUBLIC Qt6::Widgets phoneupd::testsupport GTest::gtest)
phoneupd_warnings(quiltor_qt_test_main)

# quiltor_qt_test(<name> SOURCES <files> LIBS <libraries>): a widget test binary over that main.
function(quiltor_qt_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE quiltor_qt_test_main ${ARG_LIBS} Qt6::Test phoneupd::platform phoneupd::testsupport
    GTest::gtest GTest::gmock Threads::Threads)
  phoneupd_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endfunction()

quiltor_qt_test(quiltor_widgets_tests SOURCES tests/quiltor_widgets_test.cpp LIBS quiltor_widgets)
