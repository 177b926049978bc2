// The table of view classes (classes.h).
#include "classes.h"

#include "pool.h"
#include "record.h"
#include "save.h"

// ---- The table -------------------------------------------------------------

// Each class, and the pool its views are made in (data1 set when taken).
struct tarvex_class {
    R_altrep_class_t cls;
    tarvex_pool pool;
};
static tarvex_class tarvex_classes[TARVEX_NCLASSES];

static SEXP tarvex_make_view(void *klass)
{
    return R_new_altrep(static_cast<tarvex_class *>(klass)->cls, R_NilValue, R_NilValue);
}

void tarvex_register_class(int number, R_altrep_class_t c)
{
    tarvex_class &k = tarvex_classes[number];
    k.cls = c;
    // Loaded again after an unload that left the library, and this table,
    // in memory: R has reset the classes it made then, and the pool's idle
    // views are of those.
    if (k.pool.make == nullptr) k.pool = tarvex_new_pool(tarvex_make_view, &k, true);
    else tarvex_empty_pool(&k.pool);
}

void tarvex_adopt_class(int eltype, R_altrep_class_t c)
{
    tarvex_register_class(TARVEX_DIRECT_CLASSES + eltype - 1, c);
}

SEXP tarvex_new_view(int cls, SEXP ptr)
{
    SEXP view = tarvex_pool_take(&tarvex_classes[cls].pool);
    R_set_altrep_data1(view, ptr);
    // The address may be that of a view R has collected.
    tarvex_clear_cache();
    if (view == tarvex_save.view) tarvex_end_save();
    return view;
}

// ---- Recognising views -------------------------------------------------------

bool tarvex_is_view(SEXP x)
{
    if (!ALTREP(x)) return false;
    for (int k = 0; k < TARVEX_NCLASSES; k++)
        if (R_altrep_inherits(x, tarvex_classes[k].cls)) return true;
    return false;
}

// R wraps a vector in an ALTREP class of its own when attributes change
// (names<-, dim<-, structure()), keeping the wrapped vector, of the same
// type and length, in data1. Following data1 while that holds finds a view
// inside R's wrappers; an ALTREP object of another kind whose data1 also
// has the type and length is looked through as well, which no class known
// to hold a view does. Null when there is no view.
SEXP tarvex_find_view(SEXP x)
{
    for (; ALTREP(x); x = R_altrep_data1(x)) {
        if (tarvex_is_view(x)) return x;
        SEXP inner = R_altrep_data1(x);
        if (TYPEOF(inner) != TYPEOF(x) || XLENGTH(inner) != XLENGTH(x)) break;
    }
    return nullptr;
}
