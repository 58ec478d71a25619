// Routine table and .Call wrappers. Each wrapper converts its R arguments with
// cpp11, calls one function of vellomar.h and converts the result back. cpp11's
// BEGIN_CPP11/END_CPP11 let every C++ object die before an error reaches R:
// exceptions become R errors without a call, and R errors raised while
// converting resume once the C++ frames are gone.
#include <string>

#include "cpp11/declarations.hpp"
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "vellomar.h"

extern "C" SEXP _vellomar_cpp_jmespath(SEXP data, SEXP path) {
  BEGIN_CPP11
  // Document first, so that when both arguments are bad the document's fault is reported.
  std::string data_text = cpp11::as_cpp<std::string>(data);
  std::string path_text = cpp11::as_cpp<std::string>(path);
  return cpp11::as_sexp(cpp_jmespath(std::move(data_text), std::move(path_text)));
  END_CPP11
}

extern "C" SEXP _vellomar_cpp_version() {
  BEGIN_CPP11
  return cpp11::as_sexp(cpp_version());
  END_CPP11
}

static const R_CallMethodDef call_routines[] = {
    {"_vellomar_cpp_jmespath", (DL_FUNC)&_vellomar_cpp_jmespath, 2},
    {"_vellomar_cpp_version", (DL_FUNC)&_vellomar_cpp_version, 0},
    {NULL, NULL, 0}};

extern "C" attribute_visible void R_init_vellomar(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
