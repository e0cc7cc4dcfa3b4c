# The source folders are layers: base → session → subsystems → agent. A library may use only
# what lies below it; subsystems never use each other (the agent hands one an interface of the
# other). Each folder's headers are reachable as "folder/x.h" only by targets that link the
# folder's library, so a wrong include fails the build, and a wrong link fails the configure.
set(KESTRAVA_LAYER_base 0)
set(KESTRAVA_LAYER_session 1)
foreach(folder security screen input sound process transfer clipboard config service ui)
  set(KESTRAVA_LAYER_${folder} 2)
endforeach()
set(KESTRAVA_LAYER_agent 3)

# kestrava_library(NAME FOLDER f SOURCES ... [WIN32_SOURCES ...] [HOST_SOURCES ...]
#                  [DEPS kestrava libraries ...] [SYSTEM other libraries ...])
function(kestrava_library name)
  cmake_parse_arguments(L "" "FOLDER" "SOURCES;WIN32_SOURCES;HOST_SOURCES;DEPS;SYSTEM" ${ARGN})
  if(NOT DEFINED KESTRAVA_LAYER_${L_FOLDER})
    message(FATAL_ERROR "${name}: unknown folder '${L_FOLDER}'")
  endif()
  set(layer ${KESTRAVA_LAYER_${L_FOLDER}})
  foreach(dep ${L_DEPS})
    get_target_property(dep_folder ${dep} KESTRAVA_FOLDER)
    if(NOT dep_folder)
      message(FATAL_ERROR "${name}: ${dep} is not a kestrava library (put it under SYSTEM)")
    endif()
    set(dep_layer ${KESTRAVA_LAYER_${dep_folder}})
    if(NOT dep_layer LESS layer)
      message(FATAL_ERROR "${name} (${L_FOLDER}/) may not use ${dep} (${dep_folder}/): "
                          "dependencies run agent -> subsystems -> session -> base")
    endif()
  endforeach()

  add_library(${name} STATIC ${L_SOURCES})
  if(WIN32)
    target_sources(${name} PRIVATE ${L_WIN32_SOURCES})
  else()
    target_sources(${name} PRIVATE ${L_HOST_SOURCES})
  endif()
  set_target_properties(${name} PROPERTIES KESTRAVA_FOLDER ${L_FOLDER})

  set(view ${CMAKE_BINARY_DIR}/layers/${L_FOLDER})
  if(NOT EXISTS ${view}/${L_FOLDER})
    file(MAKE_DIRECTORY ${view})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${L_FOLDER} ${view}/${L_FOLDER} SYMBOLIC)
  endif()
  target_include_directories(${name} PUBLIC ${view})
  target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_SYSTEM})
endfunction()

# kestrava_test(NAME SOURCES... [LIBS ...]): one GoogleTest executable registered with CTest.
# In the win build CTest runs it through the cross-compiling emulator (Wine).
function(kestrava_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(WIN32)
    set_tests_properties(${name} PROPERTIES LABELS win)
  else()
    set_tests_properties(${name} PROPERTIES LABELS host)
  endif()
endfunction()

# kestrava_fuzz(NAME SOURCES ... [LIBS ...]): one libFuzzer executable, built only in the fuzz
# build (KESTRAVA_FUZZ); the target "fuzz" builds them all. Its seeds are fuzz/corpus/NAME.
function(kestrava_fuzz name)
  if(NOT KESTRAVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
endfunction()
