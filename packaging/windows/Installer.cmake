# The Windows installer (.msi) of a Windows x86-64 build, built by msitools'
# wixl from Tarnwick.wxs (target "msi"): the programs in Program Files\Tarnwick,
# the service registered and started, C:\ProgramData\Tarnwick with the default
# settings of a first install, Start-menu shortcuts for the desktop programs.
# The desktop programs' parts are written only when their targets exist.

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    # The installer puts 64-bit programs into the 64-bit Program Files.
    return()
endif()

set(TARNWICK_WXS_PROGRAMS "")
set(TARNWICK_WXS_PROGRAM_REFS "")
set(TARNWICK_WXS_MENU "")
# Each desktop program's component carries its Start-menu shortcut, so the
# program file is the key path and no registry value of our own is needed;
# the first one also removes the menu folder on uninstall (its folder is set
# after wixl, by build-msi.sh).
set(remove_menu "
            <RemoveFolder Id=\"ProgramMenuDir\" On=\"uninstall\"/>")
foreach(program IN LISTS TARNWICK_DESKTOP_PROGRAMS)
    if(program STREQUAL "TarnwickConfig")
        set(caption "Tarnwick Configuration")
        set(about "Add, edit and delete reflectors; start and stop the service")
    else()
        set(caption "Tarnwick GUI")
        set(about "Run the reflectors without the service")
    endif()
    string(APPEND TARNWICK_WXS_PROGRAMS "
          <Component Id=\"${program}\" Guid=\"*\">
            <File Id=\"${program}.exe\" Name=\"${program}.exe\"
                  Source=\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${PROJECT_BINARY_DIR}>\" KeyPath=\"yes\"/>
            <Shortcut Id=\"${program}Shortcut\" Directory=\"ProgramMenuDir\" Name=\"${caption}\"
                      Description=\"${about}\" Target=\"[INSTALLDIR]${program}.exe\" WorkingDirectory=\"INSTALLDIR\"/>${remove_menu}
          </Component>")
    set(remove_menu "")
    string(APPEND TARNWICK_WXS_PROGRAM_REFS "
      <ComponentRef Id=\"${program}\"/>")
    set(TARNWICK_WXS_MENU "
      <Directory Id=\"ProgramMenuFolder\">
        <Directory Id=\"ProgramMenuDir\" Name=\"Tarnwick\"/>
      </Directory>")
endforeach()

# wixl takes no absolute source paths: every path is relative to the build
# folder, where wixl runs.
file(RELATIVE_PATH TARNWICK_WXS_EXAMPLE ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples/reflectors.ini)
file(RELATIVE_PATH TARNWICK_WXS_ICON ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/resources/art/tarnwick.ico)
set(TARNWICK_SERVICE_DESCRIPTION
    "Runs the Tarnwick TCP and UDP port reflectors of C:\\ProgramData\\Tarnwick\\reflectors.ini")
set(TARNWICK_HELP_URL "https://tarnwick.example.org/help")
set(TARNWICK_ABOUT_URL "https://tarnwick.example.org/")
configure_file(${CMAKE_CURRENT_LIST_DIR}/Tarnwick.wxs.in ${CMAKE_CURRENT_BINARY_DIR}/Tarnwick.wxs.configured @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/Tarnwick.wxs INPUT ${CMAKE_CURRENT_BINARY_DIR}/Tarnwick.wxs.configured)

set(TARNWICK_MSI ${PROJECT_BINARY_DIR}/packages/Tarnwick-${PROJECT_VERSION}-x64.msi)
add_custom_command(OUTPUT ${TARNWICK_MSI}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/build-msi.sh ${CMAKE_CURRENT_BINARY_DIR}/Tarnwick.wxs ${PROJECT_VERSION}
            ${TARNWICK_MSI}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/Tarnwick.wxs ${CMAKE_CURRENT_LIST_DIR}/build-msi.sh Tarnwick ${TARNWICK_DESKTOP_PROGRAMS}
            ${PROJECT_SOURCE_DIR}/examples/reflectors.ini
    # The programs' targets make the icon too.
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    VERBATIM)
add_custom_target(msi DEPENDS ${TARNWICK_MSI})
