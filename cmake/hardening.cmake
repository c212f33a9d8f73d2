# The hardening that Debian's own packages get (dpkg-buildflags with
# hardening=+all): the fortified C library functions, a stack protector,
# position-independent executables, and a relocation table that is made
# read-only after start, with every symbol bound then (relro, now). Every
# build has them, the release and package builds with the rest, so that the
# tests run the programs as they ship. _FORTIFY_SOURCE needs optimisation,
# and the sanitizers check the same calls their own way, so it is left out
# of a Debug build and of the sanitized and fuzzing builds.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong)
if(NOT VORPRINT_SANITIZE AND NOT VORPRINT_FUZZ)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
