# Included at the root of the build on Windows. Windows resources of the three programs, rendered from the SVG artwork of
# resources/ at build time: the program icon (16 to 256 px in one .ico), the
# shared images (24 and 48 px, 32-bit with alpha) and the logo (PNG).
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ICOTOOL icotool REQUIRED)
set(_svg ${PROJECT_SOURCE_DIR}/resources)
set(_art ${PROJECT_BINARY_DIR}/resources/art)
file(MAKE_DIRECTORY ${_art})

function(tarnwick_ico NAME SVG)
    set(_pngs)
    set(_args)
    foreach(_size ${ARGN})
        set(_png ${_art}/${NAME}-${_size}.png)
        add_custom_command(OUTPUT ${_png}
            COMMAND ${RSVG_CONVERT} -w ${_size} -h ${_size} -o ${_png} ${_svg}/${SVG}
            DEPENDS ${_svg}/${SVG} VERBATIM)
        list(APPEND _pngs ${_png})
        # The 256 px picture is stored as PNG, as Windows Vista and later read it.
        if(_size EQUAL 256)
            list(APPEND _args -r ${_png})
        else()
            list(APPEND _args ${_png})
        endif()
    endforeach()
    add_custom_command(OUTPUT ${_art}/${NAME}.ico
        COMMAND ${ICOTOOL} -c -o ${_art}/${NAME}.ico ${_args}
        DEPENDS ${_pngs} VERBATIM)
endfunction()

tarnwick_ico(tarnwick icon.svg 16 20 24 32 40 48 64 128 256)
set(TARNWICK_WIN32_ART_FILES ${_art}/tarnwick.ico)
set(_images "")
set(_index 0)
foreach(_name add edit delete cancel save start stop refresh status)
    tarnwick_ico(${_name} ${_name}.svg 24 36 48)
    list(APPEND TARNWICK_WIN32_ART_FILES ${_art}/${_name}.ico)
    math(EXPR _id "101 + ${_index}")
    string(APPEND _images "${_id} ICON \"${_art}/${_name}.ico\"\n")
    math(EXPR _index "${_index} + 1")
endforeach()
add_custom_command(OUTPUT ${_art}/logo.png
    COMMAND ${RSVG_CONVERT} -w 512 -h 512 -o ${_art}/logo.png ${_svg}/logo.svg
    DEPENDS ${_svg}/logo.svg VERBATIM)
list(APPEND TARNWICK_WIN32_ART_FILES ${_art}/logo.png)
add_custom_target(tarnwick_win32_art DEPENDS ${TARNWICK_WIN32_ART_FILES})
set(TARNWICK_WIN32_ART ${_art})
set(TARNWICK_WIN32_IMAGES ${_images})

# tarnwick_program_resources(TARGET DESCRIPTION LEVEL DESKTOP): the .rc of one
# program (LEVEL: the manifest's execution level; DESKTOP: with the shared
# images and the logo).
function(tarnwick_program_resources TARGET DESCRIPTION LEVEL DESKTOP)
    set(TARNWICK_PROGRAM ${TARGET})
    set(TARNWICK_DESCRIPTION ${DESCRIPTION})
    set(TARNWICK_EXECUTION_LEVEL ${LEVEL})
    set(TARNWICK_ART ${TARNWICK_WIN32_ART})
    set(TARNWICK_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.manifest)
    if(DESKTOP)
        set(TARNWICK_EXTRA_RESOURCES "${TARNWICK_WIN32_IMAGES}IDR_LOGO RCDATA \"${TARNWICK_WIN32_ART}/logo.png\"\n")
    else()
        set(TARNWICK_EXTRA_RESOURCES "")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/resources/win32/Program.manifest.in ${TARNWICK_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/resources/win32/Program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.rc @ONLY)
    set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.rc)
    set_source_files_properties(${_rc} PROPERTIES
        OBJECT_DEPENDS "${TARNWICK_WIN32_ART_FILES};${TARNWICK_MANIFEST};${PROJECT_SOURCE_DIR}/config-ui/win32/ResourceIds.h")
    target_sources(${TARGET} PRIVATE ${_rc})
    target_include_directories(${TARGET} PRIVATE ${PROJECT_SOURCE_DIR})
    add_dependencies(${TARGET} tarnwick_win32_art)
endfunction()
