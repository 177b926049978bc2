#include "save.h"

#include "collections.h"
#include "conditions.h"

tarvex_save_state tarvex_save = {nullptr, nullptr, nullptr, 0, 0};

// The elements of a native stream's chunk (serialize.c): such a stream
// asks for the data once for up to this many.
static const R_xlen_t tarvex_save_chunk = 8096;

// Called at R's collections too, where the view may be one R has just
// found unreachable: the record pointer, the weak reference's key, stays
// readable until R clears the reference.
void tarvex_end_save()
{
    if (tarvex_save.ref == nullptr) return;
    if (tarvex_save.answered == 0 ||
        (tarvex_save.left == 0 && tarvex_save.answered > tarvex_save_chunk)) {
        SEXP ptr = R_WeakRefKey(tarvex_save.ref);
        if (ptr != R_NilValue) R_SetExternalPtrTag(ptr, R_NilValue);
        R_RunWeakRefFinalizer(tarvex_save.ref);
    }
    R_ReleaseObject(tarvex_save.ref);
    tarvex_save = {nullptr, nullptr, nullptr, 0, 0};
}

void tarvex_drop_save_copy(SEXP view)
{
    SEXP ptr = R_altrep_data1(view);
    SEXP ref = R_ExternalPtrTag(ptr);
    if (ref == R_NilValue) return;
    if (view == tarvex_save.view) tarvex_end_save();
    R_RunWeakRefFinalizer(ref);
    R_SetExternalPtrTag(ptr, R_NilValue);
}

void tarvex_begin_save(SEXP view, SEXP copy)
{
    PROTECT(copy);
    tarvex_drop_save_copy(view);
    SEXP ptr = R_altrep_data1(view);
    SEXP ref = PROTECT(R_MakeWeakRef(ptr, copy, R_NilValue, FALSE));
    R_PreserveObject(ref);
    R_SetExternalPtrTag(ptr, ref);
    UNPROTECT(2);
    tarvex_save.view = view;
    tarvex_save.copy = copy;
    tarvex_save.ref = ref;
    tarvex_save.left = XLENGTH(copy) > 0 ? XLENGTH(copy) : 1;
    tarvex_arm_collections();
}

// ---- Attributes of a view read back ---------------------------------------------

struct tarvex_attribute {
    SEXP x, tag, value;
};

static void tarvex_set_attribute_body(void *data)
{
    tarvex_attribute *a = static_cast<tarvex_attribute *>(data);
    Rf_setAttrib(a->x, a->tag, a->value);
}

bool tarvex_set_attributes(SEXP x, SEXP attr)
{
    bool all = true;
    for (SEXP p = attr; TYPEOF(p) == LISTSXP; p = CDR(p)) {
        tarvex_attribute a = {x, TAG(p), CAR(p)};
        all = tarvex_try(tarvex_set_attribute_body, &a) == R_NilValue && all;
    }
    return all && (attr == R_NilValue || TYPEOF(attr) == LISTSXP);
}
