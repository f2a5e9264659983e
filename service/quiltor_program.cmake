# The service program Quiltor: its update dialog and application over the dialog's Qt-free core
# (quiltor_ui), the program, its autopilot for the end-to-end tests and the demo, the manual and
# their tests.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(quiltor_ui STATIC
  app/quiltor_pictures.cpp
  app/quiltor_ports.cpp
  app/quiltor_dlg.cpp
  app/close_signals.cpp
  app/quiltor_app.cpp
)
set_target_properties(quiltor_ui PROPERTIES AUTOMOC ON)
target_include_directories(quiltor_ui PUBLIC app)
target_link_libraries(quiltor_ui PUBLIC quiltor_widgets quiltor_core Qt6::Widgets PRIVATE phoneupd::platform)
phoneupd_warnings(quiltor_ui)

# The manual beside each program that opens it from its work folder.
set(QUILTOR_MANUAL ${CMAKE_CURRENT_SOURCE_DIR}/manual/3gdovrelfu2_manual.pdf)

# Only the programs link the engine (and with it the customisation module and Python); the
# dialog reaches it through the controller's seam.
add_executable(Quiltor app/main.cpp app/linked_service_engine.cpp)
target_link_libraries(Quiltor PRIVATE quiltor_ui phoneupd::service_engine phoneupd::platform)
phoneupd_warnings(Quiltor)
phoneupd_version_stamp(Quiltor VERSION 2.0.0.0 PRODUCT "Quiltor" DESCRIPTION "Service phone software update")
add_custom_command(TARGET Quiltor POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUILTOR_MANUAL} $<TARGET_FILE_DIR:Quiltor>)

# The program with a driver that acts as a user would, for the end-to-end tests and the demo (the
# shipped Quiltor never holds it): the same application and engine.
add_executable(quiltor_autopilot demo/quiltor_autopilot.cpp app/linked_service_engine.cpp)
target_link_libraries(quiltor_autopilot PRIVATE quiltor_ui Qt6::Test phoneupd::service_engine phoneupd::platform)
set_target_properties(quiltor_autopilot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/demo)
target_include_directories(quiltor_autopilot PRIVATE ${PROJECT_SOURCE_DIR}/tools/demo)
phoneupd_warnings(quiltor_autopilot)
phoneupd_version_stamp(quiltor_autopilot VERSION 2.0.0.0 PRODUCT "Quiltor" DESCRIPTION "Service phone software update")
add_custom_command(TARGET quiltor_autopilot POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUILTOR_MANUAL} $<TARGET_FILE_DIR:quiltor_autopilot>)

# Writes the manual; run by hand (quiltor_manual service/manual/3gdovrelfu2_manual.pdf), never by the build.
add_executable(quiltor_manual manual/quiltor_manual.cpp)
target_link_libraries(quiltor_manual PRIVATE Qt6::Gui)
phoneupd_warnings(quiltor_manual)

# The dialog on the offscreen platform with a scripted engine whose calls run on the controller's workers.
quiltor_qt_test(quiltor_ui_tests SOURCES tests/quiltor_dlg_test.cpp tests/quiltor_app_test.cpp LIBS quiltor_ui)

# Whole runs: autopilots with simulated phones in the test.
phoneupd_test(quiltor_e2e_tests TIMEOUT 180 SOURCES tests/quiltor_e2e_test.cpp LIBS demo_service_phone phoneupd::phonesim)
target_compile_definitions(quiltor_e2e_tests PRIVATE AUTOPILOT_PROGRAM="$<TARGET_FILE:quiltor_autopilot>"
  SERVICE_DEMO_SCRIPTS="${PROJECT_SOURCE_DIR}/modules/scripts")
target_include_directories(quiltor_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/demo)
add_dependencies(quiltor_e2e_tests quiltor_autopilot)
