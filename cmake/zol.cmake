# zol_library(NAME DEPS...): one static library per subsystem folder, made of
# every .cpp/.c file in that folder; include paths are rooted at the source
# tree so code includes "base/fifo.h".
function(zol_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(zol_${name} STATIC ${srcs})
  target_include_directories(zol_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(zol_${name} PUBLIC ${ARGN} Threads::Threads)
endfunction()

# zol_tests(FOLDER LIBS...): tests/FOLDER/*_test.cpp become FOLDER_tests;
# files named *_mt_test.cpp (threads, queues, sockets) become FOLDER_mt_tests,
# labelled "threads" so the ThreadSanitizer build can run just those.
function(zol_tests folder)
  file(GLOB plain CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  file(GLOB mt CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_mt_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/support/*.cpp)
  list(REMOVE_ITEM plain ${mt} "")
  # Test code is built without optimisation in the sanitizer builds: it
  # compiles in half the time, and the code under test keeps its -O1.
  set(testopts "")
  if(ZOL_SANITIZE)
    set(testopts -O0)
  endif()
  # The support files are compiled once for both executables.
  if(support)
    add_library(${folder}_test_support OBJECT ${support})
    target_link_libraries(${folder}_test_support PRIVATE ${ARGN} GTest::gtest GTest::gmock)
    target_compile_definitions(${folder}_test_support PRIVATE ZOL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${folder}/data")
    target_compile_options(${folder}_test_support PRIVATE ${testopts})
    set(support $<TARGET_OBJECTS:${folder}_test_support>)
  endif()
  if(plain)
    add_executable(${folder}_tests ${plain} ${support})
    target_compile_options(${folder}_tests PRIVATE ${testopts})
    target_link_libraries(${folder}_tests PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${folder}_tests PRIVATE ZOL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${folder}/data")
    # One label a test: a list here would reach the discovered tests cut in
    # two (LABELS unit base). ctest -L takes a pattern, so "-L threads" and
    # "-L base" both still pick their tests.
    zol_discover_tests(${folder}_tests "unit-${folder}" "" "${ZOL_HEAVY_${folder}}")
  endif()
  if(mt)
    add_executable(${folder}_mt_tests ${mt} ${support})
    target_compile_options(${folder}_mt_tests PRIVATE ${testopts})
    target_link_libraries(${folder}_mt_tests PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${folder}_mt_tests PRIVATE ZOL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${folder}/data")
    # Suites named Serial* hold a budget of the system's own clock (a reader
    # that must take a bite within the command channel's 5 s): a loaded
    # machine could starve them, so they run with nothing beside them.
    zol_discover_tests(${folder}_mt_tests "threads-${folder}" "Serial*" "${ZOL_HEAVY_${folder}}")
  endif()
endfunction()

# zol_discover_tests(TARGET LABEL SERIAL HEAVY): registers the target's
# tests with ctest, labelled LABEL, in up to three groups given as gtest
# filters (either may be empty): the tests of SERIAL run with nothing beside
# them (RUN_SERIAL); those of HEAVY, which start the program many times or
# hold many processes, take one lock, so that two of them never run at once
# and share a small machine's cores; the rest run as ctest -j allows.
function(zol_discover_tests target label serial heavy)
  set(apart "${serial}:${heavy}")
  string(REGEX REPLACE "^:|:$" "" apart "${apart}")
  set(rest "")
  if(apart)
    set(rest TEST_FILTER "-${apart}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${rest} PROPERTIES LABELS "${label}")
  if(serial)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${serial}"
                         PROPERTIES RUN_SERIAL TRUE LABELS "${label}")
  endif()
  if(heavy)
    set(filter "${heavy}")
    if(serial)
      set(filter "${heavy}-${serial}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                         PROPERTIES RESOURCE_LOCK zol_program_starts LABELS "${label}")
  endif()
endfunction()
