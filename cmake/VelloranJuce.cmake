# JUCE's module code, compiled once per build tree into one static library
# that every JUCE program and its tests link (target velloran_juce). Targets
# that link it get JUCE's headers and settings from it and must not link
# JUCE's module targets themselves, or the modules would be compiled again.

find_package(JUCE CONFIG REQUIRED)

set(VELLORAN_JUCE_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)

add_library(velloran_juce STATIC)
# Drawing pulls in JUCE's image codecs, which on Linux use the system's
# libpng and libjpeg (JUCE's own app targets add these; a library must).
target_link_libraries(velloran_juce
  PUBLIC Threads::Threads juce::pkgconfig_JUCE_IMG_LINUX_DEPS
  PRIVATE ${VELLORAN_JUCE_MODULES})
# JUCE's own module sources are compiled here; their warnings are JUCE's, so
# they never fail a build that treats ours as errors.
get_target_property(_juce_modules_dir juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
foreach(module ${VELLORAN_JUCE_MODULES})
  set_source_files_properties(${_juce_modules_dir}/${module}/${module}.cpp PROPERTIES COMPILE_OPTIONS "-Wno-error")
endforeach()
target_compile_definitions(velloran_juce
  PUBLIC
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_STANDALONE_APPLICATION=1
    # The programs run nested modal loops (a confirmation, a start-up alert).
    JUCE_MODAL_LOOPS_PERMITTED=1
  # The modules' own settings (JUCE_MODULE_AVAILABLE_*, ...) come with
  # their PRIVATE link; consumers need them too.
  INTERFACE
    $<TARGET_PROPERTY:velloran_juce,COMPILE_DEFINITIONS>)
target_include_directories(velloran_juce INTERFACE $<TARGET_PROPERTY:velloran_juce,INCLUDE_DIRECTORIES>)
