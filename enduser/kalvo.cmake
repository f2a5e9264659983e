# Kalvo: a Qt-free core (what the frame decides by state, the trace file, the dialog models, the
# skin choice, the frame's placement, the exit seam), the Qt layer (application, frame, view,
# dialogs, skins, single instance, session inhibitors), the program, its demo and the skin generator.
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus Network Test)

add_library(enduser_core STATIC
  core/frame_rules.cpp
  core/trace_file.cpp
  core/dialog_models.cpp
  core/skins.cpp
  core/exit_seam.cpp
  core/wizard_pages.cpp
  core/wizard.cpp
  core/engine_glue.cpp
)
add_library(phoneupd::enduser_core ALIAS enduser_core)
target_include_directories(enduser_core PUBLIC include)
target_link_libraries(enduser_core PUBLIC phoneupd::enduser_language PRIVATE phoneupd::platform)
phoneupd_warnings(enduser_core)

add_library(enduser_ui STATIC
  app/paint_util.cpp
  app/kalvo_dialogs.cpp
  app/skin_picture.cpp
  app/kalvo_view.cpp
  app/main_frame.cpp
  app/single_instance.cpp
  app/session_guard.cpp
  app/kalvo_app.cpp
)
set_target_properties(enduser_ui PROPERTIES AUTOMOC ON)
target_include_directories(enduser_ui PUBLIC app)
target_link_libraries(enduser_ui PUBLIC enduser_core phoneupd::enduser_language_ui Qt6::Widgets Qt6::DBus Qt6::Network PRIVATE phoneupd::platform)
qt_add_resources(enduser_ui kalvo_skins PREFIX /skins BASE skins
  FILES skins/129.jpg skins/167.jpg skins/168.jpg skins/171.jpg skins/172.jpg)
phoneupd_warnings(enduser_ui)

# Draws the skin pictures; run by hand (kalvo_skins enduser/skins), never by the build.
add_executable(kalvo_skins skins/kalvo_skins.cpp)
target_link_libraries(kalvo_skins PRIVATE enduser_ui)
phoneupd_warnings(kalvo_skins)

# Only the programs link the engine; the Qt layer reaches it through the glue's seam.
add_executable(Kalvo app/main.cpp app/linked_engine.cpp)
target_link_libraries(Kalvo PRIVATE enduser_ui phoneupd::engine phoneupd::platform)
phoneupd_warnings(Kalvo)
phoneupd_version_stamp(Kalvo VERSION 3.22.0.0 PRODUCT "Kalvo" DESCRIPTION "Phone software update")

add_executable(kalvo_demo demo/kalvo_demo.cpp)
target_link_libraries(kalvo_demo PRIVATE enduser_ui)
set_target_properties(kalvo_demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/demo)
phoneupd_warnings(kalvo_demo)

# The program driving itself with synthetic input, for the end-to-end test and the demo (the
# shipped Kalvo never holds the driver): the same application and engine as Kalvo.
add_executable(kalvo_autopilot demo/kalvo_autopilot.cpp app/linked_engine.cpp)
target_link_libraries(kalvo_autopilot PRIVATE enduser_ui Qt6::Test phoneupd::engine phoneupd::platform)
set_target_properties(kalvo_autopilot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/demo)
target_include_directories(kalvo_autopilot PRIVATE ${PROJECT_SOURCE_DIR}/tools/demo)
phoneupd_warnings(kalvo_autopilot)
phoneupd_version_stamp(kalvo_autopilot VERSION 3.22.0.0 PRODUCT "Kalvo" DESCRIPTION "Phone software update")

# Tests: the core without a display; the widgets on the offscreen platform with the
# program's own language texts.
phoneupd_test(enduser_kalvo_core_test
  SOURCES tests/frame_rules_test.cpp tests/trace_file_test.cpp tests/dialog_models_test.cpp tests/exit_seam_test.cpp
    tests/wizard_test.cpp tests/engine_glue_test.cpp
  LIBS enduser_core phoneupd::platform)

add_executable(enduser_kalvo_ui_test
  tests/kalvo_ui_test_main.cpp
  tests/kalvo_ui_test_util.cpp
  tests/kalvo_test_texts.cpp
  tests/kalvo_dialogs_test.cpp
  tests/main_frame_test.cpp
  tests/skin_picture_test.cpp
  tests/kalvo_golden_test.cpp
  tests/kalvo_view_test.cpp
  tests/single_instance_test.cpp
  tests/session_guard_test.cpp
)
set_target_properties(enduser_kalvo_ui_test PROPERTIES AUTOMOC ON)
target_link_libraries(enduser_kalvo_ui_test PRIVATE enduser_ui Qt6::Test phoneupd::platform phoneupd::testsupport
  GTest::gtest GTest::gmock Threads::Threads)
target_compile_definitions(enduser_kalvo_ui_test PRIVATE KALVO_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/golden")
phoneupd_warnings(enduser_kalvo_ui_test)
gtest_discover_tests(enduser_kalvo_ui_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
