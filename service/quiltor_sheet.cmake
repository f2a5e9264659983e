# The developer update sheet that nothing in the program opens: a Qt-free core with its rules and
# workers, thin Qt widgets over it, and their tests. Nothing links it into the program Quiltor; the
# tests link the engine's C interface, whose developer entry points answer -1.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(quiltor_sheet_core STATIC
  core/sheet_controls.cpp
  core/page_rows.cpp
  core/sheet_requests.cpp
  core/sheet_messages.cpp
  core/sheet_service_code.cpp
  core/sheet_engine.cpp
  core/sheet_controller.cpp
)
target_include_directories(quiltor_sheet_core PUBLIC include)
# The update dialog's core lends its free functions (the COM text as a port).
target_link_libraries(quiltor_sheet_core PUBLIC quiltor_core phoneupd::platform Threads::Threads PRIVATE phoneupd::engine)
phoneupd_warnings(quiltor_sheet_core)

phoneupd_test(quiltor_sheet_tests
  SOURCES tests/sheet_core_test.cpp tests/sheet_controller_test.cpp
  LIBS quiltor_sheet_core phoneupd::platform)

# The widgets: the sheet, its two pages and its two questions, over helper widgets of the program.
add_library(quiltor_sheet STATIC
  app/sheet_dialog.cpp
  app/page_dovrel.cpp
  app/page_vantel.cpp
  app/page_path_rows.cpp
  app/sheet_questions.cpp
)
set_target_properties(quiltor_sheet PROPERTIES AUTOMOC ON)
target_include_directories(quiltor_sheet PUBLIC app)
target_link_libraries(quiltor_sheet PUBLIC quiltor_sheet_core Qt6::Widgets)
phoneupd_warnings(quiltor_sheet)
if(TARGET quiltor_widgets)
  target_link_libraries(quiltor_sheet PUBLIC quiltor_widgets quiltor_slots)

  quiltor_qt_test(quiltor_sheet_ui_tests SOURCES tests/sheet_dialog_test.cpp LIBS quiltor_sheet)
endif()
