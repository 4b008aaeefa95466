# The Opus fixture library, shared by the tests, the benchmarks and the fuzz corpus writer;
# included from each of them, defined once.
if(NOT TARGET kavro_opus_fixtures)
  add_library(kavro_opus_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp)
  target_include_directories(kavro_opus_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kavro_opus_fixtures PUBLIC PkgConfig::OPUS PkgConfig::OGG spdlog::spdlog)
endif()
