# Writes and installs morvek-subscription.pc at install time, so that the
# file names the prefix the library is installed to (`cmake --install
# --prefix /usr` gives prefix=/usr), not the one the build was configured
# with. Run by install(CODE) with:
#   MS_PC_TEMPLATE    cmake/morvek-subscription.pc.in
#   MS_PC_OUTPUT      where the file is written before it is installed
#   MS_PC_VERSION     the project version
#   MS_PC_LIBDIR_DIR, MS_PC_INCLUDEDIR_DIR
#                     CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR as
#                     configured: relative to the prefix, or absolute
# and CMAKE_INSTALL_PREFIX as the install step sets it.

set(MS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")

# An absolute directory is taken as it is; a relative one hangs below
# ${prefix}, so the file still reads naturally.
function(ms_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

ms_pc_dir(MS_PC_LIBDIR "${MS_PC_LIBDIR_DIR}")
ms_pc_dir(MS_PC_INCLUDEDIR "${MS_PC_INCLUDEDIR_DIR}")
configure_file("${MS_PC_TEMPLATE}" "${MS_PC_OUTPUT}" @ONLY)

if(IS_ABSOLUTE "${MS_PC_LIBDIR_DIR}")
  set(ms_pc_destination "${MS_PC_LIBDIR_DIR}/pkgconfig")
else()
  set(ms_pc_destination "${CMAKE_INSTALL_PREFIX}/${MS_PC_LIBDIR_DIR}/pkgconfig")
endif()
if(NOT MS_PC_NO_INSTALL)
  file(INSTALL DESTINATION "${ms_pc_destination}" TYPE FILE FILES "${MS_PC_OUTPUT}")
endif()
