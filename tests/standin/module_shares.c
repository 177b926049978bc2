/* TarvexSupport in the stand-in (module.h): shares of R memory, their
   roots and the names Main binds to them. */
#include "faults.h"
#include "objects.h"
#include "module.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Shares' roots: the boxes R's handles hold, by share id. */
root_t *roots;
size_t n_roots;
uint64_t next_share = 1;

/* The arrays over shared R memory (for the collector), and the names bound
   in Main to shared arrays. */
array_t **share_arrays;
size_t n_share_arrays;

void track_share_array(array_t *a)
{
    share_arrays = grow(share_arrays, n_share_arrays, sizeof *share_arrays);
    share_arrays[n_share_arrays++] = a;
}

root_t *find_root(uint64_t id)
{
    for (size_t i = 0; i < n_roots; i++)
        if (roots[i].id == id) return &roots[i];
    return NULL;
}

/* Names Julia's Main must keep, among those the tests try. */
int name_taken(const char *name)
{
    static const char *taken[] = {"Main", "Base", "Core", "TarvexSupport", "TarvexSupportState",
                                  "TarvexShareState", "sum", "println", "Int", NULL};
    for (int k = 0; taken[k]; k++)
        if (!strcmp(name, taken[k])) return 1;
    return 0;
}

/* The array R's vector is shared as; unsafe_wrap refuses a pointer not
   aligned to the element type. */
static jl_value_t *wrap(share_call *call, array_t **out)
{
    int eltype = (int)call->eltype;
    if (eltype != EL_FLOAT64 && eltype != EL_INT32 && eltype != EL_COMPLEXF64 && eltype != EL_UINT8)
        return &exc_key;
    const int64_t *dims = (const int64_t *)(uintptr_t)call->dims;
    if (call->data == 0) {
        *out = new_array(eltype, (int)call->ndims, dims);
        return NULL;
    }
    if (call->data % eltypes[eltype].align != 0) {
        static char text[128];
        snprintf(text, sizeof text, "unsafe_wrap: pointer %p is not properly aligned to %d bytes",
                 (void *)(uintptr_t)call->data, (int)eltypes[eltype].align);
        return refusal("%s", text);
    }
    array_t *a = new_header(eltype, (int)call->ndims, dims);
    a->hdr.v.p = (void *)(uintptr_t)call->data;
    a->mem = calloc(1, sizeof *a->mem);
    if (!a->mem) abort();
    a->mem->arrays = 1;
    a->mem->done = call->done;
    a->mem->signal = call->signal;
    track_share_array(a);
    *out = a;
    return NULL;
}

/* Main binds name to another object now: the shares it named (and the
   columns of a table it named) are no longer bound, but keep. */
void release_name(const char *name, root_t *keep)
{
    size_t n = strlen(name);
    for (size_t i = 0; i < n_roots; i++)
        if (&roots[i] != keep && !strncmp(roots[i].name, name, n) &&
            (roots[i].name[n] == '\0' || roots[i].name[n] == '.'))
            roots[i].name[0] = '\0';
}

jl_value_t *support_share(jl_value_t *arg)
{
    share_call *call = (share_call *)(uintptr_t)arg->v.u;
    const char *name = call->name ? (const char *)(uintptr_t)call->name : NULL;
    if (fault.share_throws == 1) return &exc_error;
    if (name && name_taken(name))
        return refusal("the name %s is taken in Julia's Main and must stay; choose another", name);
    array_t *a;
    if (call->pin) {
        pin_t *p = find_pin(call->pin);
        if (!p) return &exc_key;
        a = p->a;
    } else {
        jl_value_t *refused = wrap(call, &a);
        if (refused) return refused;
    }
    call->id = next_share++;
    if (fault.share_throws == 2) {
        /* The array is left to Julia's collector, its finalizer set. */
        if (!a->mem) drop_array(a);
        return &exc_error;
    }
    box_t *b = new_box(a);
    roots = grow(roots, n_roots, sizeof *roots);
    root_t *r = &roots[n_roots++];
    r->id = call->id;
    r->box = b;
    r->array = a;
    snprintf(r->name, sizeof r->name, "%s", name ? name : "");
    if (name) release_name(name, r);
    call->box = address_of_box(b);
    return box_value(K_INT64, 0, 0, 0);
}

jl_value_t *support_unroot(jl_value_t *arg)
{
    if (fault.unroot_throws) return thrown(fault.unroot_throws);
    root_t *r = find_root(arg->v.u);
    int held = r && r->box;
    if (held) {
        free_box(r->box);
        r->box = NULL;
    }
    return box_value(K_INT64, held, 0, 0);
}

/* A share's name stays bound until another share takes it. */
jl_value_t *support_bound(jl_value_t *arg)
{
    root_t *r = find_root(arg->v.u);
    return box_value(K_INT64, r && r->name[0], 0, 0);
}

