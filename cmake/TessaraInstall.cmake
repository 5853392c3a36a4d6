# The install tree (cmake --install build --prefix P) and the Debian package
# (cpack -G DEB in the build folder):
#   lib/libtessara.so.1 (and the libtessara.so link), include/tessara.h,
#   lib/cmake/Tessara (find_package(Tessara): Tessara::tessara),
#   lib/pkgconfig/tessara.pc, bin/tessara, share/java/tessara.jar and
#   tessara-javadoc.jar, share/man/man1, share/doc/tessara/examples,
#   lib/systemd/system/tessara@.service.
include(CMakePackageConfigHelpers)

install(TARGETS tessara EXPORT TessaraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES src/host/tessara.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TSR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tessara)
install(EXPORT TessaraTargets NAMESPACE Tessara:: DESTINATION ${TSR_CMAKE_DIR})
configure_package_config_file(cmake/TessaraConfig.cmake.in ${PROJECT_BINARY_DIR}/TessaraConfig.cmake
  INSTALL_DESTINATION ${TSR_CMAKE_DIR} PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR)
# Same major: compatible (the major is the soname's).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TessaraConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TessaraConfig.cmake ${PROJECT_BINARY_DIR}/TessaraConfigVersion.cmake
        DESTINATION ${TSR_CMAKE_DIR})

# pkg-config: the prefix relative to the .pc file, so the tree may be moved
# or installed with another --prefix than the configured one.
set(TSR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TSR_PC_TO_PREFIX /prefix/${TSR_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" TSR_PC_TO_PREFIX "${TSR_PC_TO_PREFIX}")
configure_file(cmake/tessara.pc.in ${PROJECT_BINARY_DIR}/tessara.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessara.pc DESTINATION ${TSR_PC_DIR})

set(TSR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessara)
install(DIRECTORY examples/ DESTINATION ${TSR_DOC_DIR}/examples)

if(NOT WIN32)
  # The unit names the command by the prefix it is installed under, which
  # cmake --install --prefix and cpack choose at install time; so it is
  # written then, straight into the tree.
  set(_unit_in ${PROJECT_SOURCE_DIR}/tools/tessara@.service.in)
  install(CODE "set(TSR_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tessara@.service\")
    message(STATUS \"Installing: \${_unit}\")
    configure_file(\"${_unit_in}\" \"\${_unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit}\")")
endif()

# The Java side: tessara.jar (java/CMakeLists.txt) and its API documentation
# as tessara-javadoc.jar.
if(TSR_HAVE_JAVA AND Java_JAVADOC_EXECUTABLE AND Java_JAR_EXECUTABLE)
  file(GLOB _java_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/kestrelon/tsr/*.java)
  set(_javadoc_jar ${PROJECT_BINARY_DIR}/tessara-javadoc.jar)
  add_custom_command(OUTPUT ${_javadoc_jar}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/javadoc
    COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet -Xdoclint:all,-missing -encoding UTF-8
            -d ${PROJECT_BINARY_DIR}/javadoc -sourcepath ${PROJECT_SOURCE_DIR}/java kestrelon.tsr
    COMMAND ${Java_JAR_EXECUTABLE} cf ${_javadoc_jar} -C ${PROJECT_BINARY_DIR}/javadoc .
    DEPENDS ${_java_sources}
    COMMENT "javadoc: tessara-javadoc.jar")
  add_custom_target(tessara_javadoc ALL DEPENDS ${_javadoc_jar})
  install(FILES ${_javadoc_jar} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java)
endif()

# Man pages tessara(1) and tessara-COMMAND(1), made from the command's --help
# text by running it, so that the two never differ.
find_package(Python3 COMPONENTS Interpreter)
if(NOT CMAKE_CROSSCOMPILING AND Python3_Interpreter_FOUND)
  set(TSR_MAN_DIR ${PROJECT_BINARY_DIR}/man/man1)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/stamp
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/manpages.py $<TARGET_FILE:tessara_cli>
            ${TSR_MAN_DIR} ${PROJECT_VERSION}
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/man/stamp
    DEPENDS tessara_cli ${PROJECT_SOURCE_DIR}/tools/manpages.py
    COMMENT "man pages from tessara --help")
  add_custom_target(tessara_man ALL DEPENDS ${PROJECT_BINARY_DIR}/man/stamp)
  install(DIRECTORY ${TSR_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1.gz")
else()
  message(STATUS "No python3 or a cross build: no man pages")
endif()

# Debian package: cpack -G DEB in the build folder gives
# tessara_VERSION_amd64.deb. dpkg-shlibdeps (dpkg-dev) works out the
# libraries the library and the command link; ALSA is loaded at run time
# only when a sound object is made, so it is a recommendation.
set(CPACK_PACKAGE_NAME tessara)
set(CPACK_PACKAGE_VENDOR Kestrelon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "routing library and command for ILDA Digital Network (IDN) streams")
set(CPACK_PACKAGE_DESCRIPTION "Tessara routes IDN laser, effects and audio streams between network devices,
show files and the sound system, in a graph that an XML setup document declares.
The package holds the shared library and its header, CMake and pkg-config
files, the Java binding, the tessara command with its man pages, example hosts
and setup documents, and the tessara@.service unit for unattended shows.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tessara maintainers <tessara@kestrelon.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libasound2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-jre-headless, systemd")
set(CPACK_STRIP_FILES ON)
include(CPack)
