/* TarvexSupport in the stand-in (module.h): tables, read by frame_of
   (which pins the columns R views and copies the strings of the others)
   and ended by frame_done, and made from R's columns by share_table. */
#include "faults.h"
#include "objects.h"
#include "module.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What the last frame_of answered, and the pins it made in column order,
   until frame_done. */
static struct {
    int64_t ncol;
    char *names;
    frame_column *columns;
    int64_t **layouts;
    size_t *caps;
    uint64_t *ids;
    size_t n_ids;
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

/* What frame_of makes of a column, as TarvexSupport's column_kind: a pin
   (an Array of String too; of Julia's copy, kind 3, when the column cannot
   be pinned in place), strings copied (Symbols, a part of an array of
   strings; string(x) of a column R has no type for with others 1), or
   nothing (others 2); refused (-1) otherwise. */
enum { COLUMN_DROPPED = 0, COLUMN_PIN = 1, COLUMN_STRINGS = 2, COLUMN_REFUSED = -1 };
static int has_no_r_type(array_t *a)
{
    return a->eltype != EL_STRING && a->eltype != EL_SYMBOL &&
           (eltypes[a->eltype].code == 0 || (storage(a)->tags && a->eltype == EL_UINT8));
}
static int column_kind(array_t *a, int64_t others)
{
    if (a->eltype == EL_SYMBOL || (a->eltype == EL_STRING && a->parent)) return COLUMN_STRINGS;
    if (!has_no_r_type(a)) return COLUMN_PIN;
    return others == 1 ? COLUMN_STRINGS : others == 2 ? COLUMN_DROPPED : COLUMN_REFUSED;
}

/* Julia's own copy of a column pin_array refuses in place, as
   TarvexSupport's column_copy: an Array of its elements (and their type
   tags), which only its pin keeps. */
static array_t *column_copy(array_t *c)
{
    array_t *copy = new_array(c->eltype, c->ndims, c->dims);
    array_t *root = storage(c);
    if (root->tags) {
        copy->tags = calloc(c->length > 0 ? (size_t)c->length : 1, 1);
        if (!copy->tags) abort();
    }
    for (int64_t i = 0; i < c->length; i++) {
        const char *from = element(c, i);
        memcpy(element(copy, i), from, c->elsize);
        if (root->tags)
            copy->tags[i] = root->tags[(from - (const char *)root->hdr.v.p) / (int64_t)c->elsize];
    }
    return copy;
}

/* string(x) of element i of a column of numbers, as Julia writes it (the
   stand-in's Float16 holds whole numbers); NULL for missing. */
static const char *number_text(array_t *c, int64_t i, size_t *len)
{
    static char buf[40];
    if (storage(c)->tags && !storage(c)->tags[i]) {
        *len = 0;
        return NULL;
    }
    const char *p = element(c, i);
    if (c->eltype == EL_UINT64) {
        uint64_t x;
        memcpy(&x, p, 8);
        snprintf(buf, sizeof buf, "%llu", (unsigned long long)x);
    } else if (c->eltype == EL_FLOAT16) {
        int16_t x;
        memcpy(&x, p, 2);
        snprintf(buf, sizeof buf, "%d.0", (int)x);
    } else {
        snprintf(buf, sizeof buf, "%u", (unsigned)*(const uint8_t *)p);
    }
    *len = strlen(buf);
    return buf;
}

/* The bytes of element i of a column of text and their count: a String's
   own, a Symbol's name, string(x) of a number; NULL for #undef and
   missing. */
static const char *text_of(array_t *c, int64_t i, size_t *len)
{
    if (has_no_r_type(c)) return number_text(c, i, len);
    const char *text = *(char **)element(c, i);
    if (c->eltype == EL_STRING) {
        if (!is_jstring(text)) {
            *len = 0;
            return NULL;
        }
        *len = jstring_len(text);
        return jstring_bytes(text);
    }
    *len = text ? strlen(text) : 0;
    return text;
}

static void forget_frame(void)
{
    for (int64_t j = 0; j < frame.ncol; j++) free(frame.layouts ? frame.layouts[j] : NULL);
    free(frame.names); free(frame.columns); free(frame.layouts); free(frame.caps);
    free(frame.ids); free(frame.bytes); free(frame.ends); free(frame.missings);
    memset(&frame, 0, sizeof frame);
}

/* TarvexSupport.frame_done: the pins R did not take end. */
jl_value_t *support_frame_done(jl_value_t *arg)
{
    int64_t taken = arg->v.u ? ((frame_call *)(uintptr_t)arg->v.u)->taken : (int64_t)frame.n_ids;
    for (size_t k = taken < 0 ? 0 : (size_t)taken; k < frame.n_ids; k++) end_pin(frame.ids[k]);
    forget_frame();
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
        if (column_kind(c, call->others) != COLUMN_REFUSED) continue;
        snprintf(text, sizeof text, "column %s holds a %s, whose elements R has no type for: %s; "
                 "or pass others = \"copy\" to tarvex_frame() for a character column of "
                 "string(x) per element, or others = \"drop\" to leave it out", t->names[j],
                 array_type(c), storage(c)->tags
                     ? "convert(Array{Union{Missing, Float64}}, A) of it gives an array that tarvex can view"
                     : "Float64.(A) of it gives an array that tarvex can view");
        return refusal("%s", text);
    }
    forget_frame();
    /* n columns R gets, in the table's order; dropped ones left out */
    size_t n = 0, chars = 1, total = 1, texts = 0;
    int64_t nrow = t->ncol ? t->cols[0]->length : 0;
    for (int64_t j = 0; j < t->ncol; j++) {
        int kind = column_kind(t->cols[j], call->others);
        if (kind == COLUMN_DROPPED) continue;
        n++;
        chars += strlen(t->names[j]) + 1;
        if (kind != COLUMN_STRINGS) continue;
        texts++;
        for (int64_t i = 0; i < nrow; i++) {
            size_t len;
            text_of(t->cols[j], i, &len);
            total += len;
        }
    }
    frame.names = calloc(chars, 1);
    frame.columns = calloc(n + 1, sizeof *frame.columns);
    frame.layouts = calloc(n + 1, sizeof *frame.layouts);
    frame.caps = calloc(n + 1, sizeof *frame.caps);
    frame.ids = calloc(n + 1, sizeof *frame.ids);
    frame.bytes = malloc(total);
    frame.ends = calloc(texts * (size_t)nrow + 1, sizeof *frame.ends);
    frame.missings = calloc(texts * (size_t)nrow + 1, 1);
    if (!frame.names || !frame.columns || !frame.layouts || !frame.caps || !frame.ids ||
        !frame.bytes || !frame.ends || !frame.missings) abort();
    frame.ncol = (int64_t)n;
    char *name = frame.names;
    size_t used = 0, row = 0, k = 0;
    for (int64_t j = 0; j < t->ncol; j++) {
        array_t *c = t->cols[j];
        int kind = column_kind(c, call->others);
        if (kind == COLUMN_DROPPED) continue;
        strcpy(name, t->names[j]);
        name += strlen(name) + 1;
        frame_column *fc = &frame.columns[k];
        if (kind == COLUMN_STRINGS) {
            k++;
            fc->kind = 2;
            fc->bytes = (uint64_t)(uintptr_t)(frame.bytes + used);
            fc->ends = (uint64_t)(uintptr_t)(frame.ends + row);
            fc->missings = (uint64_t)(uintptr_t)(frame.missings + row);
            size_t start = used;
            for (int64_t i = 0; i < nrow; i++, row++) {
                size_t len;
                const char *text = text_of(c, i, &len);
                frame.missings[row] = text == NULL;
                if (text) {
                    memcpy(frame.bytes + used, text, len);
                    used += len;
                }
                frame.ends[row] = (int64_t)(used - start);
            }
            continue;
        }
        pin_answer p;
        jl_value_t *refused = pin_array(c, 0, &frame.layouts[k], &frame.caps[k], &p);
        fc->kind = 1;
        if (refused && refused != &exc_interrupt && c->parent) {
            /* a column that is not an Array: Julia's copy of it, if that pins */
            array_t *copy = column_copy(c);
            if (pin_array(copy, 0, &frame.layouts[k], &frame.caps[k], &p) == NULL) {
                refused = NULL;
                fc->kind = 3;
            } else {
                drop_array(copy);
            }
        }
        k++;
        if (refused == &exc_interrupt) return refused;
        if (refused) {
            /* a refusal of its own names the column, as TarvexSupport's does */
            static char why[600];
            snprintf(why, sizeof why, "column %s of the table: Julia pin failed: %s",
                     t->names[j], (const char *)refused->v.p);
            return refusal("%s", why);
        }
        frame.ids[frame.n_ids++] = p.id;
        fc->id = p.id;
        fc->data = p.data;
        fc->nbytes = p.nbytes;
        fc->eltype = p.eltype;
        fc->ndims = p.ndims;
        fc->layout = p.layout;
        fc->tags = p.tags;
        fc->missing_tag = p.missing_tag;
        fc->missing = p.missing;
    }
    call->ncol = (int64_t)n;
    call->nrow = nrow;
    call->names = (uint64_t)(uintptr_t)frame.names;
    call->columns = (uint64_t)(uintptr_t)frame.columns;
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

