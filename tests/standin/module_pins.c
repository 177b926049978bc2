/* TarvexSupport in the stand-in (module.h): the pin registry, pin, unpin,
   unpin_all, and the reductions over a pinned array. */
#include "faults.h"
#include "objects.h"
#include "module.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

pin_t *pins;
size_t n_pins;
static size_t cap_pins;
/* The slot of each live pin in pins, by id: odd ids from 2^63 + 1 on, so
   (id - first) / 2 indexes it; pins are found in constant time. */
static int64_t *pin_slot;
static size_t cap_slots;
static const uint64_t first_id = UINT64_C(0x8000000000000001);
static uint64_t next_id = UINT64_C(0x8000000000000001);
static int64_t *layout_buffer;
static size_t cap_layout;

static int64_t *slot_of(uint64_t id)
{
    if (id < first_id || (id - first_id) % 2 != 0) return NULL;
    size_t k = (size_t)((id - first_id) / 2);
    return k < cap_slots ? &pin_slot[k] : NULL;
}

pin_t *find_pin(uint64_t id)
{
    int64_t *slot = slot_of(id);
    return slot && *slot >= 0 ? &pins[*slot] : NULL;
}

void remove_pin(pin_t *p)
{
    *slot_of(p->id) = -1;
    *p = pins[--n_pins];
    if (p != &pins[n_pins]) *slot_of(p->id) = p - pins;
}

/* Whether every element of a lies in the memory of the array it views. */
static int inside_storage(array_t *a)
{
    array_t *root = storage(a);
    if (a->length == 0) return 1;
    int64_t low = 0, high = 0;
    for (int k = 0; k < a->ndims; k++) {
        int64_t span = (a->dims[k] - 1) * a->strides[k];
        if (span < 0) low += span; else high += span;
    }
    char *first = (char *)a->hdr.v.p + low * (int64_t)a->elsize;
    char *last = (char *)a->hdr.v.p + (high + 1) * (int64_t)a->elsize;
    return first >= (char *)root->hdr.v.p &&
           last <= (char *)root->hdr.v.p + root->length * (int64_t)root->elsize;
}


static size_t alignment_of(array_t *a) { return eltypes[a->eltype].align; }

/* Pins a, its sizes and strides at layout (room for 2 * ndims), as
   TarvexSupport.pin_array does; or a refusal. */
jl_value_t *pin_array(array_t *a, int64_t integer64, int64_t **layout, size_t *cap,
                      pin_answer *out)
{
    (void)integer64;             /* R reads Int64 elements as integer64 or not: any array pins */
    if (fault.pin_throws) return thrown(fault.pin_throws);
    int with_missing = storage(a)->tags != NULL;
    char type[64];
    snprintf(type, sizeof type, with_missing ? "Union{Missing, %s}" : "%s", eltypes[a->eltype].name);
    if (eltypes[a->eltype].code == 0 || (with_missing && a->eltype == EL_UINT8)) {
        /* what the module's refusal advises: a conversion */
        const char *advice = a->eltype == EL_SYMBOL ? "string.(A) of it gives Strings, which tarvex views"
            : with_missing ? "convert(Array{Union{Missing, Float64}}, A) of it gives an array that tarvex can view"
            : "Float64.(A) of it gives an array that tarvex can view";
        char text[300];
        snprintf(text, sizeof text, "%s; %s", type, advice);
        return refusal("tarvex cannot view elements of type %s", text);
    }
    if (a->eltype == EL_STRING && a->parent)
        return refusal("tarvex views arrays of strings whole: a %s is part of one; copy(v) of it "
                       "gives an Array that tarvex can view", "SubArray");
    if (with_missing && a->parent)
        return refusal("tarvex views arrays with missing values whole: a %s is part of one; copy(v) "
                       "of it gives an Array that tarvex can view", "SubArray");
    if (!a->strided)
        return refusal("the elements of an %s do not lie at fixed strides; collect(A) of it gives "
                       "an Array that tarvex can view", "Adjoint");
    for (int k = 0; k < a->ndims && a->length > 0; k++)
        if (a->strides[k] == 0 && a->dims[k] > 1)
            return refusal("a %s has a zero stride; copy(view(A, idx)) of it gives an Array that "
                           "tarvex can view", "SubArray");
    if ((uintptr_t)a->hdr.v.p % alignment_of(a) != 0)
        return refusal("the elements of a %s are not aligned to their size; collect(A) of it gives "
                       "an Array that tarvex can view", "ReinterpretArray");
    if (!inside_storage(a))
        return refusal("the elements of a %s reach outside the memory of its parent; "
                       "copy(view(A, idx)) of it gives an Array that tarvex can view", "SubArray");
    if (n_pins == cap_pins) {
        cap_pins = cap_pins ? 2 * cap_pins : 64;
        pins = realloc(pins, cap_pins * sizeof *pins);
        if (!pins) abort();
    }
    size_t k = (size_t)((next_id - first_id) / 2);
    if (k >= cap_slots) {
        size_t cap = cap_slots ? 2 * cap_slots : 1024;
        pin_slot = realloc(pin_slot, cap * sizeof *pin_slot);
        if (!pin_slot) abort();
        for (size_t i = cap_slots; i < cap; i++) pin_slot[i] = -1;
        cap_slots = cap;
    }
    int n = fault.ndims ? fault.ndims : a->ndims;
    if (n < 0) n = 0;
    if (cap && (size_t)(2 * n) > *cap) {
        *cap = 2 * (size_t)n;
        *layout = realloc(*layout, *cap * sizeof **layout);
        if (!*layout) abort();
    }
    int64_t *at = *layout;
    /* extra dims read as 1, with stride 0 */
    for (int j = 0; j < n; j++) {
        at[j] = j < a->ndims ? a->dims[j] : 1;
        at[n + j] = j < a->ndims ? a->strides[j] : 0;
    }
    if (fault.dim1_set && n > 0) at[0] = fault.dim1;

    pin_t *p = &pins[n_pins];
    p->id = next_id;
    p->a = a;
    /* a Union{Missing, T} of bits types has a type tag per element; an
       array of strings holds addresses only */
    p->nbytes = storage(a)->length *
                ((int64_t)storage(a)->elsize + (a->tags != NULL && a->eltype != EL_STRING));
    pin_slot[k] = n_pins++;
    next_id += 2;
    a->pins++;
    /* Julia 1.5-1.10: the module sets the shared flag of a Vector it pins */
    array_t *root = storage(a);
    if (root->ndims == 1 && !root->shared) root->shared = root->marked = 1;

    out->id = p->id;
    out->data = fault.null_ptr ? 0 : (uint64_t)(uintptr_t)a->hdr.v.p;
    out->nbytes = fault.nbytes_set ? fault.nbytes : p->nbytes;
    out->eltype = fault.eltype_code ? fault.eltype_code : eltypes[a->eltype].code;
    out->ndims = fault.ndims ? fault.ndims : a->ndims;
    out->layout = (uint64_t)(uintptr_t)at;
    out->tags = a->eltype == EL_STRING ? 0 : (uint64_t)(uintptr_t)a->tags;
    out->missing_tag = 0;
    out->missing = a->eltype == EL_STRING && a->tags ? (uint64_t)(uintptr_t)missing_object : 0;
    return NULL;
}

jl_value_t *support_pin(jl_value_t *arg)
{
    pin_call *call = (pin_call *)(uintptr_t)arg->v.u;
    array_t *a;
    jl_value_t *refused = referenced(call->box, call->extptr, &a);
    if (refused) return refused;
    pin_answer p;
    refused = pin_array(a, call->integer64, &layout_buffer, &cap_layout, &p);
    if (refused) return refused;
    call->id = p.id;
    call->data = p.data;
    call->nbytes = p.nbytes;
    call->eltype = p.eltype;
    call->ndims = p.ndims;
    call->layout = p.layout;
    call->tags = p.tags;
    call->missing_tag = p.missing_tag;
    call->missing = p.missing;
    return box_value(K_INT64, 0, 0, 0);
}

const char *support_allow_resize(array_t *a)
{
    const char *low = (const char *)a->hdr.v.p, *high = low + (size_t)a->length * a->elsize;
    for (size_t i = 0; i < n_pins; i++) {
        if (storage(pins[i].a) == a)
            return "ArgumentError: a tarvex view of this Vector is still live: release it "
                   "(tarvex_release()) or let R collect it first";
        const char *first = (const char *)storage(pins[i].a)->hdr.v.p;
        if (first >= low && first < high)
            return "ArgumentError: a tarvex view of an array over this Vector's memory (a "
                   "reshape, vec or reinterpret of it) is still live: release it "
                   "(tarvex_release()) or let R collect it first";
    }
    if (a->shared && !a->marked)
        return "ArgumentError: tarvex did not mark this Vector: another array shared its "
               "memory before it was viewed, and resizing it could free that memory; "
               "v = copy(v) gives a Vector Julia can resize";
    a->shared = a->marked = 0;
    return "";
}

static void log_unpin(uint64_t id)
{
    if (!log_path[0]) return;
    FILE *f = fopen(log_path, "a");
    if (!f) return;
    fprintf(f, "unpin %llu\n", (unsigned long long)id);
    fclose(f);
}

/* Ends a pin; its bytes, or -1 for an id that is not pinned. */
int64_t end_pin(uint64_t id)
{
    pin_t *p = find_pin(id);
    if (!p) {
        counters[C_UNKNOWN_UNPINS]++;
        return -1;
    }
    int64_t nbytes = p->nbytes;
    array_t *a = p->a;
    remove_pin(p);
    a->pins--;
    drop_array(a);
    log_unpin(id);
    return nbytes;
}

jl_value_t *support_unpin(jl_value_t *arg)
{
    if (fault.unpin_throws) return thrown(fault.unpin_throws);
    return box_value(K_INT64, end_pin(arg->v.u), 0, 0);
}

/* TarvexSupport.unpin_all: the ids of an UnpinCall, in order; done counts
   them as they end. unpin_throws throws before the first. */
jl_value_t *support_unpin_all(jl_value_t *arg)
{
    unpin_call *call = (unpin_call *)(uintptr_t)arg->v.u;
    for (int64_t k = 0; k < call->count; k++) {
        if (fault.unpin_throws) return thrown(fault.unpin_throws);
        uint64_t id;
        memcpy(&id, (const char *)(uintptr_t)call->ids + k * call->step, sizeof id);
        end_pin(id);
        call->done = k + 1;
    }
    return box_value(K_INT64, 0, 0, 0);
}

/* R's NA_real_: a NaN whose low word is 1954. */
static int is_r_na(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return isnan(x) && (uint32_t)bits == 1954;
}

/* TarvexSupport's min and max, by R's rules: NA if any element is NA;
   otherwise the last NaN if any is NaN; otherwise the first element
   strictly better than all before it (of 0.0 and -0.0, the first). */
jl_value_t *support_reduce(int which, jl_value_t *arg)
{
    if (fault.reduce_throws) return thrown(fault.reduce_throws);
    pin_t *p = find_pin(arg->v.u);
    if (!p) return &exc_key;
    array_t *a = p->a;
    if ((a->eltype != EL_FLOAT64 && a->eltype != EL_FLOAT32) || storage(a)->tags) return &exc_method;
    int64_t n = a->length;
    if (n == 0) return &exc_argument;
    double s = 0.0;
    int seen = 0;
    for (int64_t i = 0; i < n; i++) {
        double x;
        if (a->eltype == EL_FLOAT64) {
            memcpy(&x, element(a, i), 8);
        } else {
            float f;
            memcpy(&f, element(a, i), 4);
            x = f;
        }
        if (isnan(x)) {
            if (!is_r_na(s)) s = x;
        } else if (!isnan(s) && (!seen || (which == F_MINIMUM ? x < s : x > s))) {
            s = x;
        }
        seen = 1;
    }
    return box_value(K_FLOAT64, 0, 0, s);
}

