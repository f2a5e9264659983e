# Kalvo: a Qt-free core (what the frame decides by state, the trace file, the dialog models, the
# skin choice, the frame's placement, the exit seam).

add_library(enduser_core STATIC
  core/frame_rules.cpp
  core/trace_file.cpp
  core/dialog_models.cpp
  core/skins.cpp
  core/exit_seam.cpp
)
add_library(phoneupd::enduser_core ALIAS enduser_core)
target_include_directories(enduser_core PUBLIC include)
target_link_libraries(enduser_core PUBLIC phoneupd::enduser_language PRIVATE phoneupd::platform)
phoneupd_warnings(enduser_core)

# Draws the skin pictures; run by hand (kalvo_skins enduser/skins), never by the build.
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_executable(kalvo_skins skins/kalvo_skins.cpp)
target_link_libraries(kalvo_skins PRIVATE enduser_core Qt6::Gui)
phoneupd_warnings(kalvo_skins)

# Tests of the core, without a display.
phoneupd_test(enduser_kalvo_core_test
  SOURCES tests/frame_rules_test.cpp tests/trace_file_test.cpp tests/dialog_models_test.cpp tests/exit_seam_test.cpp
  LIBS enduser_core)
