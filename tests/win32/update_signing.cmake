# The update tests' signed executables: a small program, the same signed with a code-signing
# certificate of a test root, and signed under a root nothing trusts (beside the test
# executable, in update_signing/).
find_program(CVPN_OSSLSIGNCODE osslsigncode REQUIRED)
find_program(CVPN_OPENSSL openssl REQUIRED)
add_executable(cvpn_win32_update_payload ${CMAKE_CURRENT_SOURCE_DIR}/win32/update_payload.cpp)
set(signing_dir ${CMAKE_CURRENT_BINARY_DIR}/update_signing)
add_custom_command(
  OUTPUT ${signing_dir}/signed.exe ${signing_dir}/foreign.exe ${signing_dir}/root.der
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/win32/update_sign.sh $<TARGET_FILE:cvpn_win32_update_payload> ${signing_dir}
  DEPENDS cvpn_win32_update_payload ${CMAKE_CURRENT_SOURCE_DIR}/win32/update_sign.sh
  VERBATIM)
add_custom_target(cvpn_win32_update_signing DEPENDS ${signing_dir}/signed.exe)
add_dependencies(cvpn_win32_tests cvpn_win32_update_signing)
target_link_libraries(cvpn_win32_tests PRIVATE cvpn_update)

# An archive another writer made (Python's zipfile: a stored and a deflated member), for the
# ZIP reader.
add_custom_command(
  OUTPUT ${signing_dir}/foreign.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${signing_dir}
  COMMAND python3 -c "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.writestr(zipfile.ZipInfo('stored'),b'stored member'); z.writestr('deflated',b'0123456789'*500,compress_type=zipfile.ZIP_DEFLATED); z.close()" ${signing_dir}/foreign.zip
  VERBATIM)
add_custom_target(cvpn_win32_update_zip DEPENDS ${signing_dir}/foreign.zip)
add_dependencies(cvpn_win32_tests cvpn_win32_update_zip)
