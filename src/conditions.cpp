/*
 * Formats warnings in C and signals them under an error catcher, so one that options(warn = 2)
 * turns into an error ends here; interrupts are built by hand as condition objects and given to
 * R's stop().
 */
#include "conditions.h"

#include <cstdarg>

// Without a call: a warning from inside the catcher would name R's own
// tryCatch internals as its call.
static SEXP tarvex_warning_body(void *msg)
{
    Rf_warningcall(R_NilValue, "%s", static_cast<const char *>(msg));
    return R_NilValue;
}

static SEXP tarvex_warning_caught(SEXP, void *) { return R_NilValue; }

void tarvex_warning(const char *fmt, ...)
{
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    // Text beyond 1023 bytes is cut off.
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    R_tryCatchError(tarvex_warning_body, msg, tarvex_warning_caught, nullptr);
}

void tarvex_raise_interrupt()
{
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(cond, 0, Rf_mkString("tarvex: interrupted while Julia was running"));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    // The call element stays NULL, as Rf_allocVector fills a new list.
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(cls, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(cls, 1, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(4);
    // stop() does not return; this keeps the [[noreturn]] promise.
    Rf_error("tarvex: interrupted while Julia was running");
}
