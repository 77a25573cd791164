# Installs the desktop component into a fresh prefix and checks what a desktop needs.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" --component desktop
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(f share/applications/ledgerbox.desktop
          share/icons/hicolor/48x48/apps/ledgerbox.png
          share/icons/hicolor/256x256/apps/ledgerbox.png)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ "${PREFIX}/share/applications/ledgerbox.desktop" entry)
foreach(line "[Desktop Entry]" "Type=Application" "Exec=ledgerbox" "Icon=ledgerbox")
  string(FIND "${entry}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "desktop entry lacks ${line}")
  endif()
endforeach()
