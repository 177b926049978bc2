#include "references.h"

SEXP tarvex_share_handle_tag() { return Rf_install("tarvex_share_handle"); }

void *tarvex_reference_box(SEXP ref, bool *own)
{
    if (TYPEOF(ref) != EXTPTRSXP)
        Rf_error("tarvex: the Julia reference must be an external pointer");
    SEXP tag = R_ExternalPtrTag(ref);
    *own = tag == tarvex_share_handle_tag();
    // The bridge's references carry no tag, no protected value and no
    // class; R's native symbols and most packages' pointers do.
    if (!*own && (tag != R_NilValue || R_ExternalPtrProtected(ref) != R_NilValue ||
                  Rf_getAttrib(ref, R_ClassSymbol) != R_NilValue))
        Rf_error("tarvex: this external pointer is not a Julia reference: it has a tag, a "
                 "protected value or a class, which the bridge's references never have. "
                 "tarvex() takes a JuliaObject, its id, or a handle from tarvex_share().");
    void *box = R_ExternalPtrAddr(ref);
    if (box == nullptr) Rf_error("tarvex: NULL Julia object: this reference no longer points into "
                                 "Julia (as after saving it and reading it back); get the "
                                 "object from Julia again");
    return box;
}

// The value env binds sym to itself (a promise forced), or R_UnboundValue.
static SEXP tarvex_env_value(SEXP env, SEXP sym)
{
#if R_VERSION >= R_Version(4, 5, 0)
    return R_getVarEx(sym, env, FALSE, R_UnboundValue);
#else
    SEXP x = Rf_findVarInFrame(env, sym);
    return TYPEOF(x) == PROMSXP ? Rf_eval(x, R_BaseEnv) : x;
#endif
}

SEXP tarvex_julia_reference(SEXP x)
{
    if (TYPEOF(x) == ENVSXP && Rf_inherits(x, "JuliaObject")) {
        x = tarvex_env_value(x, Rf_install("id"));
    }
    if (TYPEOF(x) == EXTPTRSXP) return x;
    // JuliaCall's julia_eval() and julia_call() hand back R values unless
    // asked for the Julia object.
    if (Rf_isVectorAtomic(x) || TYPEOF(x) == VECSXP || x == R_NilValue)
        Rf_error("tarvex: 'x' must be a JuliaObject or its external pointer, not an R value: "
                 "JuliaCall copies Julia's values into R unless asked for the Julia object, "
                 "as with julia_eval(code, need_return = \"Julia\")");
    Rf_error("tarvex: 'x' must be a JuliaObject or its external pointer");
}

