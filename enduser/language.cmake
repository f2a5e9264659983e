# Languages of the end-user program: the Qt-free rules (texts, locale, fonts, list), the LANGTEXT
# files generated from the sources in lang/, and the Qt side that loads and shows them.
add_library(enduser_language STATIC
  core/language.cpp
  core/language_choice.cpp
)
add_library(phoneupd::enduser_language ALIAS enduser_language)
target_include_directories(enduser_language PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(enduser_language PRIVATE phoneupd::platform)
phoneupd_warnings(enduser_language)

# The generator runs on the build machine and writes langtext_<id>.txt for each source.
add_executable(langtext_gen lang/langtext_gen.cpp)
target_link_libraries(langtext_gen PRIVATE enduser_language phoneupd::platform)
phoneupd_warnings(langtext_gen)

set(ENDUSER_LANGTEXT_DIR ${CMAKE_CURRENT_BINARY_DIR}/langtext)
file(MAKE_DIRECTORY ${ENDUSER_LANGTEXT_DIR})
set(langtext_sources "")
set(langtext_files "")
foreach(id RANGE 130 159)
  file(GLOB source CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lang/${id}_*.txt)
  list(LENGTH source count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "enduser/lang: expected one text source for language ${id}, found ${count}")
  endif()
  set(out ${ENDUSER_LANGTEXT_DIR}/langtext_${id}.txt)
  add_custom_command(OUTPUT ${out}
    COMMAND langtext_gen ${ENDUSER_LANGTEXT_DIR} ${source}
    DEPENDS langtext_gen ${source}
    COMMENT "LANGTEXT ${id}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES QT_RESOURCE_ALIAS ${id})
  list(APPEND langtext_sources ${source})
  list(APPEND langtext_files ${out})
endforeach()

# The Qt side, with the files as resources :/langtext/<id>: qt_add_resources on a static library
# hands the resource objects to every program that links it, so a static link keeps them.
add_library(enduser_language_ui STATIC app/language_ui.cpp)
add_library(phoneupd::enduser_language_ui ALIAS enduser_language_ui)
target_include_directories(enduser_language_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/app)
target_link_libraries(enduser_language_ui PUBLIC enduser_language Qt6::Widgets)
qt_add_resources(enduser_language_ui enduser_langtext PREFIX /langtext FILES ${langtext_files})
phoneupd_warnings(enduser_language_ui)

# Tests: the rules without a display; the files, their fit and the Qt side on the offscreen platform.
phoneupd_test(enduser_language_test
  SOURCES tests/language_text_test.cpp tests/language_choice_test.cpp
  LIBS enduser_language)
target_compile_definitions(enduser_language_test PRIVATE LANGTEXT_GEN="$<TARGET_FILE:langtext_gen>")
add_dependencies(enduser_language_test langtext_gen)

add_executable(enduser_language_ui_test
  tests/language_qt_main.cpp tests/language_files_test.cpp tests/language_fit_test.cpp tests/language_ui_test.cpp)
phoneupd_warnings(enduser_language_ui_test)
target_link_libraries(enduser_language_ui_test PRIVATE
  enduser_language_ui phoneupd::testsupport GTest::gtest GTest::gmock Threads::Threads)
gtest_discover_tests(enduser_language_ui_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
