# tarnwick_version_info(<target> <description>): on Windows, gives the
# program's executable the version information of the system's one version,
# with <description> as its file description. Elsewhere it does nothing.
function(tarnwick_version_info TARGET DESCRIPTION)
    if(NOT WIN32)
        return()
    endif()
    set(TARNWICK_RC_TARGET ${TARGET})
    set(TARNWICK_RC_DESCRIPTION ${DESCRIPTION})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
    target_sources(${TARGET} PRIVATE ${rc})
endfunction()
