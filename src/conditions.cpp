/*
 * Runs callbacks that may leave by an R error or another jump, and signals tarvex's own warnings
 * and interrupts. Callback, data and cleanup travel together in a tarvex_try_call to tarvex_run(),
 * which adds R's unwind protection when there is a cleanup. tarvex_try() puts an error catcher
 * inside that protection, while tarvex_protect() leaves it out. Interrupts and copy warnings are
 * built as condition objects and handed to R's stop() and warning(), so R finds the handlers.
 */
#include "conditions.h"

#include "lists.h"

#include <cstdarg>

struct tarvex_try_call {
    void (*fn)(void *);
    void *data;
    void (*unwound)(void *);
};

static SEXP tarvex_try_body(void *p)
{
    const tarvex_try_call *call = static_cast<const tarvex_try_call *>(p);
    call->fn(call->data);
    return R_NilValue;
}

static SEXP tarvex_try_caught(SEXP condition, void *) { return condition; }

static SEXP tarvex_try_catching(void *p)
{
    // The catcher sits inside the unwind protection, so a caught error comes back as a normal
    // return and unwound does not run for it. The caller cleans up after seeing the condition.
    return R_tryCatchError(tarvex_try_body, p, tarvex_try_caught, nullptr);
}

static void tarvex_try_unwound(void *p, Rboolean jump)
{
    const tarvex_try_call *call = static_cast<const tarvex_try_call *>(p);
    // R calls this after a normal return too, with jump FALSE, when the callback has finished and
    // there is nothing to undo.
    if (jump) call->unwound(call->data);
}

// fn, or fn with R's errors caught, with unwound run on any jump out.
static SEXP tarvex_run(tarvex_try_call *call, SEXP (*body)(void *))
{
    if (call->unwound == nullptr) return body(call);
    SEXP cont = PROTECT(R_MakeUnwindCont());
    SEXP result = R_UnwindProtect(body, call, tarvex_try_unwound, call, cont);
    UNPROTECT(1);
    return result;
}

SEXP tarvex_try(void (*fn)(void *), void *data, void (*unwound)(void *))
{
    tarvex_try_call call = {fn, data, unwound};
    return tarvex_run(&call, tarvex_try_catching);
}

void tarvex_protect(void (*fn)(void *), void *data, void (*unwound)(void *))
{
    tarvex_try_call call = {fn, data, unwound};
    tarvex_run(&call, tarvex_try_body);
}

const char *tarvex_condition_message(SEXP condition, const char *otherwise)
{
    // R_NilValue, what tarvex_try() returns on success, is no list and so gives otherwise. The
    // text returned belongs to the condition, which the caller must keep protected while using it.
    SEXP msg = TYPEOF(condition) == VECSXP && XLENGTH(condition) > 0 ? VECTOR_ELT(condition, 0)
                                                                     : R_NilValue;
    return TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0 ? CHAR(STRING_ELT(msg, 0)) : otherwise;
}

// Without a call: a warning from inside the catcher would name R's own
// tryCatch internals as its call.
static void tarvex_warning_body(void *msg)
{
    Rf_warningcall(R_NilValue, "%s", static_cast<const char *>(msg));
}

void tarvex_warning(const char *fmt, ...)
{
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 1023 bytes and the terminating null.
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    // Where warnings are errors, the error is caught here and its condition discarded.
    tarvex_try(tarvex_warning_body, msg);
}

void tarvex_raise_interrupt()
{
    static const char *const fields[] = {"message", "call"};
    SEXP cond = PROTECT(tarvex_named_list(2, fields));
    SET_VECTOR_ELT(cond, 0, Rf_mkString("tarvex: interrupted while Julia was running"));
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(cls, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(cls, 1, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(3);
    // stop() does not return from the eval above; this keeps the noreturn promise to the compiler
    // regardless.
    Rf_error("tarvex: interrupted while Julia was running");
}

// ---- The copy warning ------------------------------------------------------

static bool tarvex_signalling_copy = false;

static SEXP tarvex_copied_condition()
{
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
    // Element 1, the call, stays NULL as allocated, so the warning names no call.
    SET_VECTOR_ELT(cond, 0, Rf_mkString(
        "tarvex: R copied a writeable view before changing it, so the change goes to the copy "
        "and not to Julia; tarvex_set(x, i, value) writes into Julia whatever R copies "
        "(options(tarvex.warn_copies = FALSE) turns this warning off)"));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(cls, 0, Rf_mkChar("tarvex_copied"));
    SET_STRING_ELT(cls, 1, Rf_mkChar("warning"));
    SET_STRING_ELT(cls, 2, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    UNPROTECT(3);
    return cond;
}

// R's own warning(), so that calling handlers, muffling, options(warn) and
// the deferred printing at top level all work as for any R warning.
static SEXP tarvex_signal_copied(void *)
{
    SEXP cond = PROTECT(tarvex_copied_condition());
    SEXP call = PROTECT(Rf_lang2(Rf_install("warning"), cond));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(2);
    return R_NilValue;
}

// Clears the flag whether or not there was a jump: left set by a handler that exits, it would
// silence every later copy warning.
static void tarvex_copy_signalled(void *, Rboolean) { tarvex_signalling_copy = false; }

bool tarvex_warns_copies()
{
    SEXP opt = Rf_GetOption1(Rf_install("tarvex.warn_copies"));
    if (opt == R_NilValue) return TARVEX_WARN_COPIES_DEFAULT;
    // NA, or a value that converts to NA, counts as off; only an unset option takes the default.
    return Rf_asLogical(opt) == TRUE;
}

void tarvex_warn_copied()
{
    // A handler that copies the view again is not told again.
    if (tarvex_signalling_copy || !tarvex_warns_copies()) return;
    tarvex_signalling_copy = true;
    SEXP cont = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(tarvex_signal_copied, nullptr, tarvex_copy_signalled, nullptr, cont);
    UNPROTECT(1);
}
