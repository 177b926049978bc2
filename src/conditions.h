// The conditions tarvex signals beyond plain errors, and the one way it
// runs R code that may raise one.
#ifndef TARVEX_CONDITIONS_H
#define TARVEX_CONDITIONS_H

#include "rapi.h"

// Runs fn(data), which may raise an R error (R code, R's own setters).
// Returns R_NilValue when fn returned, or the error's condition
// (unprotected) when it raised. When anything else leaves fn (an
// interrupt, a handler further out that exits), unwound(data) runs first,
// if given, and the jump goes on. No C++ exception is involved: fn keeps
// the longjmp rule of rapi.h.
SEXP tarvex_try(void (*fn)(void *), void *data, void (*unwound)(void *) = nullptr);
// Runs fn(data) as tarvex_try() does, but an R error goes on as raised:
// unwound(data) runs first, for it as for any other jump out of fn.
void tarvex_protect(void (*fn)(void *), void *data, void (*unwound)(void *));
// The message of an error condition tarvex_try() returned, or otherwise.
const char *tarvex_condition_message(SEXP condition, const char *otherwise);

// Warns without ever unwinding: where warnings are errors
// (options(warn = 2)) the warning is dropped, so that a save, a release or
// a creation is never stopped by it. A handler that exits (tryCatch with
// warning =) still unwinds, as for any R warning.
void tarvex_warning(const char *fmt, ...);

// Signals a condition of class "interrupt", as R's own Ctrl-C does, and
// stops: handlers for interrupts see it, error handlers do not.
[[noreturn]] void tarvex_raise_interrupt();

// Whether R's copies of writeable views are told: options(tarvex.warn_copies),
// on when it is not set.
#define TARVEX_WARN_COPIES_DEFAULT true
bool tarvex_warns_copies();

// Signals a warning of class c("tarvex_copied", "warning", "condition")
// through R's warning(), when options(tarvex.warn_copies) asks for it: R is
// copying a writeable view, and a change it makes to the copy will not
// reach Julia. Handlers run as for any R warning, and one that exits, or
// options(warn = 2), unwinds from here; nothing is allocated for the copy
// before this is called.
void tarvex_warn_copied();

[[noreturn]] inline void tarvex_access_error()
{
    Rf_error("tarvex: cannot access data \u2014 this object was released via "
             "tarvex_release(). Create a new view with tarvex().");
}

[[noreturn]] inline void tarvex_copy_error()
{
    Rf_error("tarvex: cannot copy \u2014 this object was released. "
             "Create a new view with tarvex().");
}

#endif
