# The query engine on the ZeroC Ice runtime (Linux build only).
#
# skarvell/Murmur.ice is compiled with slice2cpp at build time into
# <build>/generated/ice (Murmur.h, Murmur.cpp); the static library
# skarvell_iceengine holds that code and MurmurQueryICE and links the Ice
# runtime. Ice 3.7 ships both C++ mappings: libIce is the C++98 mapping that
# the engine uses (libIce++11 is the other one); IceUtil lives inside libIce
# since 3.7. Debian's libzeroc-ice-dev has neither a pkg-config file nor a
# CMake package, so compiler, headers and library are looked up directly.

find_program(SLICE2CPP_EXECUTABLE NAMES slice2cpp REQUIRED)
find_path(ICE_INCLUDE_DIR NAMES Ice/Ice.h REQUIRED)
find_library(ICE_LIBRARY NAMES Ice REQUIRED)
find_package(Threads REQUIRED)

set(ICEENGINE_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/ice)
set(ICEENGINE_SLICE ${CMAKE_CURRENT_SOURCE_DIR}/skarvell/Murmur.ice)

file(MAKE_DIRECTORY ${ICEENGINE_GENERATED_DIR})
add_custom_command(
  OUTPUT ${ICEENGINE_GENERATED_DIR}/Murmur.h ${ICEENGINE_GENERATED_DIR}/Murmur.cpp
  COMMAND ${SLICE2CPP_EXECUTABLE} --output-dir ${ICEENGINE_GENERATED_DIR} ${ICEENGINE_SLICE}
  DEPENDS ${ICEENGINE_SLICE}
  COMMENT "slice2cpp Murmur.ice"
  VERBATIM)

add_library(skarvell_iceengine STATIC
  ${ICEENGINE_GENERATED_DIR}/Murmur.cpp
  ${ICEENGINE_GENERATED_DIR}/Murmur.h
  ${CMAKE_CURRENT_SOURCE_DIR}/skarvell/murmurqueryice.cpp)
# SYSTEM: warnings from the generated header stay quiet wherever it is
# included; the generated source itself is compiled without warnings.
target_include_directories(skarvell_iceengine SYSTEM PUBLIC ${ICEENGINE_GENERATED_DIR} ${ICE_INCLUDE_DIR})
set_source_files_properties(${ICEENGINE_GENERATED_DIR}/Murmur.cpp PROPERTIES COMPILE_OPTIONS "-w")
target_link_libraries(skarvell_iceengine PUBLIC skarvell_foundation ${ICE_LIBRARY} Threads::Threads)
