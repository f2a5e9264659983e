add_library(enduser_language STATIC
  core/language.cpp
)
add_library(phoneupd::enduser_language ALIAS enduser_language)
target_include_directories(enduser_language PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
phoneupd_warnings(enduser_language)
