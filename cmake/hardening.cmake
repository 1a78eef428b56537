# The hardening that Debian gives its own packages (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): stack protector, format checks,
# _FORTIFY_SOURCE, RELRO with immediate binding, position-independent
# executables. Included by the top-level CMakeLists.txt before any target.
#
# Left out, on purpose:
# - _FORTIFY_SOURCE in Debug: glibc needs optimisation for it and warns
#   otherwise, which -Werror turns into a failed build. -U first, so that a
#   compiler or CPPFLAGS that already define it cannot make a redefinition
#   warning either.
# - the sanitizer and fuzzer builds (RJLINK_SANITIZE, RJLINK_FUZZ): they bring
#   their own instrumentation, which clashes with fortified functions.
option(RJLINK_HARDEN "Build with the distribution's hardening flags" ON)

if(RJLINK_HARDEN AND NOT RJLINK_SANITIZE AND NOT RJLINK_FUZZ)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
