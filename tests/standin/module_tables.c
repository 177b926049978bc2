/* TarvexSupport in the stand-in (module.h): tables, read by frame_of and
   strings_of, and made from R's columns by share_table. */
#include "objects.h"
#include "module.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The columns frame_of boxed for R, until frame_done. */
box_t **frame_boxes;
size_t n_frame_boxes;

/* What the last frame_of and strings_of answered, until frame_done. */
static struct {
    array_t **columns;
    int64_t ncol;
    char *names;
    uint64_t *refs;
    int64_t *codes;
    char *bytes;
    int64_t *ends;
    uint8_t *missings;
} frame;

/* The type of an array as Julia shows it: Vector{Float64},
   Matrix{Union{Missing, Int32}}, Array{Float64, 3}. */
static const char *array_type(array_t *a)
{
    static char out[128];
    char el[64];
    snprintf(el, sizeof el, storage(a)->tags ? "Union{Missing, %s}" : "%s", eltypes[a->eltype].name);
    if (a->ndims == 1) snprintf(out, sizeof out, "Vector{%s}", el);
    else if (a->ndims == 2) snprintf(out, sizeof out, "Matrix{%s}", el);
    else snprintf(out, sizeof out, "Array{%s, %d}", el, a->ndims);
    return out;
}

static int is_text(array_t *a) { return a->eltype == EL_STRING || a->eltype == EL_SYMBOL; }

jl_value_t *support_frame_done(void)
{
    for (size_t i = 0; i < n_frame_boxes; i++) free_box(frame_boxes[i]);
    free(frame_boxes);
    frame_boxes = NULL;
    n_frame_boxes = 0;
    free(frame.columns); free(frame.names); free(frame.refs); free(frame.codes);
    free(frame.bytes); free(frame.ends); free(frame.missings);
    memset(&frame, 0, sizeof frame);
    return box_value(K_INT64, 0, 0, 0);
}

jl_value_t *support_frame_of(jl_value_t *arg)
{
    frame_call *call = (frame_call *)(uintptr_t)arg->v.u;
    box_t *b;
    jl_value_t *refused = find_box(call->box, call->extptr, &b);
    if (refused) return refused;
    table_t *t = b->content == C_OBJECT && ((jl_value_t *)b->c.object)->kind == K_TABLE
                     ? (table_t *)b->c.object : NULL;
    if (!t) {
        array_t *a = box_array(b);
        const char *type = b->content == C_NUMBER ? "Float64"
                           : a ? array_type(a) : (const char *)((jl_value_t *)b->c.object)->v.p;
        return refusal("tarvex_frame() reads a NamedTuple of vectors or an object whose "
                       "properties are its columns (a DataFrame); this is a %s", type);
    }
    char text[400];
    for (int64_t j = 0; j < t->ncol; j++) {
        if (t->cols[j]->ndims == 1) continue;
        snprintf(text, sizeof text, "column %s holds a %s, not a vector", t->names[j], array_type(t->cols[j]));
        return refusal("%s", text);
    }
    for (int64_t j = 0; j < t->ncol; j++) {
        if (t->cols[j]->length == t->cols[0]->length) continue;
        snprintf(text, sizeof text, "the columns differ in length: %s has %lld rows, %s %lld",
                 t->names[0], (long long)t->cols[0]->length, t->names[j], (long long)t->cols[j]->length);
        return refusal("%s", text);
    }
    for (int64_t j = 0; j < t->ncol; j++) {
        array_t *c = t->cols[j];
        if (is_text(c) || (eltypes[c->eltype].code && !(c->tags && c->eltype == EL_UINT8))) continue;
        snprintf(text, sizeof text, "column %s holds a %s: tarvex views columns of Float64, "
                 "Float32, Int8 to Int64, UInt16, UInt32, Bool, ComplexF64 and ComplexF32 with or "
                 "without missing values, and of UInt8 without, and copies String and Symbol ones",
                 t->names[j], array_type(c));
        return refusal("%s", text);
    }
    support_frame_done();
    size_t n = (size_t)t->ncol, chars = 1;
    for (size_t j = 0; j < n; j++) chars += strlen(t->names[j]) + 1;
    frame.columns = calloc(n + 1, sizeof *frame.columns);
    frame.names = calloc(chars, 1);
    frame.refs = calloc(n + 1, sizeof *frame.refs);
    frame.codes = calloc(n + 1, sizeof *frame.codes);
    frame_boxes = calloc(n + 1, sizeof *frame_boxes);
    if (!frame.columns || !frame.names || !frame.refs || !frame.codes || !frame_boxes) abort();
    frame.ncol = t->ncol;
    char *name = frame.names;
    for (size_t j = 0; j < n; j++) {
        array_t *c = t->cols[j];
        frame.columns[j] = c;
        strcpy(name, t->names[j]);
        name += strlen(name) + 1;
        frame.codes[j] = is_text(c) ? 0 : eltypes[c->eltype].code;
        if (frame.codes[j] == 0) continue;
        box_t *cb = new_box(c);
        frame_boxes[n_frame_boxes++] = cb;
        frame.refs[j] = address_of_box(cb);
    }
    call->ncol = t->ncol;
    call->nrow = t->ncol ? t->cols[0]->length : 0;
    call->names = (uint64_t)(uintptr_t)frame.names;
    call->boxes = (uint64_t)(uintptr_t)frame.refs;
    call->codes = (uint64_t)(uintptr_t)frame.codes;
    return box_value(K_INT64, 0, 0, 0);
}

jl_value_t *support_strings_of(jl_value_t *arg)
{
    strings_call *call = (strings_call *)(uintptr_t)arg->v.u;
    if (call->column < 1 || call->column > frame.ncol) return &exc_key;
    array_t *c = frame.columns[call->column - 1];
    size_t n = (size_t)c->length, total = 1;
    for (size_t i = 0; i < n; i++) {
        const char *text = *(char **)element(c, (int64_t)i);
        if (c->eltype == EL_STRING) total += is_jstring(text) ? jstring_len(text) : 0;
        else if (text) total += strlen(text);
    }
    free(frame.bytes); free(frame.ends); free(frame.missings);
    frame.bytes = malloc(total);
    frame.ends = calloc(n + 1, sizeof *frame.ends);
    frame.missings = calloc(n + 1, 1);
    if (!frame.bytes || !frame.ends || !frame.missings) abort();
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        frame.missings[i] = c->tags && !storage(c)->tags[i];
        const char *text = *(char **)element(c, (int64_t)i);
        size_t len = 0;
        if (c->eltype == EL_STRING && is_jstring(text)) {
            len = jstring_len(text);
            text = jstring_bytes(text);
        } else if (c->eltype == EL_STRING) {
            text = NULL;
        } else if (text) {
            len = strlen(text);
        }
        if (text && !frame.missings[i]) {
            memcpy(frame.bytes + used, text, len);
            used += len;
        }
        frame.ends[i] = (int64_t)used;
    }
    call->bytes = (uint64_t)(uintptr_t)frame.bytes;
    call->ends = (uint64_t)(uintptr_t)frame.ends;
    call->missings = (uint64_t)(uintptr_t)frame.missings;
    return box_value(K_INT64, 0, 0, 0);
}

/* A NamedTuple of shared arrays and strings copied from R, rooted as a
   share is. */
jl_value_t *support_share_table(jl_value_t *arg)
{
    table_call *call = (table_call *)(uintptr_t)arg->v.u;
    const char *name = call->name ? (const char *)(uintptr_t)call->name : NULL;
    if (name && name_taken(name))
        return refusal("the name %s is taken in Julia's Main and must stay; choose another", name);
    const uint64_t *ids = (const uint64_t *)(uintptr_t)call->ids;
    for (int64_t j = 0; j < call->ncol; j++)
        if (ids[j] && (!find_root(ids[j]) || !find_root(ids[j])->box)) return &exc_key;
    table_t *t = calloc(1, sizeof *t);
    if (!t) abort();
    t->hdr.kind = K_TABLE;
    t->hdr.v.p = strdup("NamedTuple");
    t->ncol = call->ncol;
    t->names = calloc((size_t)t->ncol + 1, sizeof *t->names);
    t->cols = calloc((size_t)t->ncol + 1, sizeof *t->cols);
    if (!t->hdr.v.p || !t->names || !t->cols) abort();
    const char *colname = (const char *)(uintptr_t)call->names;
    const char *bytes = (const char *)(uintptr_t)call->bytes;
    const int64_t *ends = (const int64_t *)(uintptr_t)call->ends;
    const uint8_t *missings = (const uint8_t *)(uintptr_t)call->missings;
    int64_t k = 0, start = 0;
    for (int64_t j = 0; j < t->ncol; j++, colname += strlen(colname) + 1) {
        t->names[j] = strdup(colname);
        if (!t->names[j]) abort();
        if (ids[j]) {
            t->cols[j] = find_root(ids[j])->array;
        } else {
            array_t *a = new_array(EL_STRING, 1, &call->nrow);
            for (int64_t i = 0; i < call->nrow; i++, k++) {
                if (missings[k] && !a->tags) {
                    a->tags = calloc((size_t)call->nrow, 1);
                    if (!a->tags) abort();
                    memset(a->tags, 1, (size_t)i);
                }
                if (a->tags) a->tags[i] = !missings[k];
                char *text = missings[k] ? (char *)missing_object
                                         : new_jstring(bytes + start, (size_t)(ends[k] - start));
                memcpy((char *)a->hdr.v.p + i * 8, &text, sizeof text);
                start = ends[k];
            }
            t->cols[j] = a;
        }
        t->cols[j]->roots++;
    }
    call->id = next_share++;
    box_t *b = table_box(t);
    roots = grow(roots, n_roots, sizeof *roots);
    root_t *r = &roots[n_roots++];
    memset(r, 0, sizeof *r);
    r->id = call->id;
    r->box = b;
    if (name) {
        release_name(name, NULL);
        colname = (const char *)(uintptr_t)call->names;
        for (int64_t j = 0; j < t->ncol; j++, colname += strlen(colname) + 1)
            if (ids[j]) snprintf(find_root(ids[j])->name, sizeof r->name, "%s.%s", name, colname);
    }
    call->box = address_of_box(b);
    return box_value(K_INT64, 0, 0, 0);
}

