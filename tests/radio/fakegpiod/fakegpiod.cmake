# The stand-in libgpiod (version-1 calls) that the GPIODEV tests load with
# dlopen; its path reaches them as ZOL_FAKE_GPIOD.
if(TARGET radio_tests)
  add_library(fakegpiod SHARED ${CMAKE_CURRENT_LIST_DIR}/fakegpiod.c)
  add_dependencies(radio_tests fakegpiod)
  target_compile_definitions(radio_tests PRIVATE ZOL_FAKE_GPIOD="$<TARGET_FILE:fakegpiod>")
endif()
