/* TarvexSupport in the stand-in (module.h): the module's functions by
   name and its loads, refusals, the object a reference holds, layout,
   error_text, and include of a module file. */
#include "faults.h"
#include "objects.h"
#include "module.h"

#include <stdio.h>
#include <string.h>

/* The order is that of enum func, so an F_ value is both the index here and the bit in
   resolved_functions; a new function takes the same place in both lists. The closing NULL is the
   F_INCLUDE slot, which has no name to look up, so a loop over N_FUNCS has to test for it before
   comparing strings. */
const char *func_names[N_FUNCS] = {
    "pin", "unpin", "pinned_minimum", "pinned_maximum", "error_text", "layout", "share",
    "unroot", "bound", "frame_of", "unpin_all", "frame_done", "share_table", NULL};
/* The function values of two loads of the module, in turn. */
jl_value_t funcs[2][N_FUNCS];
int module_loads;
/* TarvexSupportState.generation: grows at every load of the module. */
int64_t generation = 1;
unsigned resolved_functions;

/* Only 2 selects the interrupt; every other value, 0 included, gives the plain error, so the
   caller decides first whether a fault is set at all. */
jl_value_t *thrown(int fault_value)
{
    return fault_value == 2 ? &exc_interrupt : &exc_error;
}

/* An ArgumentError with the text given. */
jl_value_t *refusal(const char *fmt, const char *arg)
{
    /* One exception and one buffer serve every refusal: the next call overwrites the text of the
       last, so a caller reads or copies it before anything else can refuse. */
    static jl_value_t exc = {K_EXC, {0}};
    static char buf[512];
    char text[400];
    /* arg is passed whatever fmt says, so fmt needs exactly one %s. The text is cut at 399
       characters; with the 15 of the prefix added it still fits buf. */
    snprintf(text, sizeof text, fmt, arg);
    snprintf(buf, sizeof buf, "ArgumentError: %s", text);
    exc.v.p = buf;
    return &exc;
}

/* Compares addresses and never reads through the one given, so a stale address just finds no
   match. Roots whose box is NULL are passed over. */
static box_t *own_box(uint64_t address)
{
    for (size_t i = 0; i < n_roots; i++)
        if (roots[i].box && address_of_box(roots[i].box) == address) return roots[i].box;
    return NULL;
}

/* The box a reference holds, as TarvexSupport.referenced finds it; or a
   refusal. */
jl_value_t *find_box(uint64_t address, uint64_t extptr, box_t **out)
{
    box_t *b;
    /* A zero extptr marks a handle from a share, which is looked up among the roots rather than in
       the bridge's registry. */
    if (extptr == 0) {
        b = own_box(address);
        if (!b) return refusal("this handle from tarvex_share() is no longer live%s",
                               "; share the R vector again");
    } else if (fault.rcall) {
        b = NULL;
        for (size_t i = 0; i < n_registry; i++)
            if ((uint64_t)(uintptr_t)registry[i]->extptr == extptr) b = registry[i];
        /* The pointer being registered is not enough: the box found for it must also lie at the
           address given, or the reference is refused. */
        if (!b || address_of_box(b) != address)
            return refusal("this external pointer is not a live reference made by the R bridge%s",
                           "; get the object from Julia again, with julia_eval(code, "
                           "need_return = \"Julia\")");
    } else {
        /* Without the rcall fault there is no registry to check against, so the address alone
           leads to the box. */
        b = box_at(address);
    }
    *out = b;
    /* NULL means success here and in referenced(); *out is written only on this path, so callers
       test the result before using it. */
    return NULL;
}

jl_value_t *refusal_not_array(const char *type)
{
    char with_article[128];
    /* The article follows the first letter alone: "Int64" becomes "an Int64", "String" becomes "a
       String". */
    snprintf(with_article, sizeof with_article, "%s %s", strchr("AEIOUaeiou", type[0]) ? "an" : "a",
             type);
    return refusal("tarvex cannot view %s: it is not an array; make one in Julia ([x] for a "
                   "single value, collect(x) otherwise)", with_article);
}

/* The array a reference holds; or a refusal. */
jl_value_t *referenced(uint64_t address, uint64_t extptr, array_t **array)
{
    box_t *b;
    *array = NULL;
    jl_value_t *refused = find_box(address, extptr, &b);
    if (refused) return refused;
    /* Numbers are turned away before c.object is read below, since that part of the box is used
       only for other content. */
    if (b->content == C_NUMBER) return refusal_not_array("Float64");
    *array = box_array(b);
    if (!*array) return refusal_not_array((const char *)((jl_value_t *)b->c.object)->v.p);
    return NULL;
}

/* TarvexSupport.error_text: showerror's text of an exception. */
jl_value_t *support_error_text(jl_value_t *arg)
{
    /* The kind is checked first because v.p is read as text only for an exception. */
    if (arg->kind != K_EXC) return &exc_method;
    return text_value((const char *)arg->v.p);
}

/* TarvexSupport.layout: the stand-in's own structs and codes. */
static void describe(const char *name, int64_t *a, int64_t *b)
{
    /* The first match fills both answers and returns, so a name that falls through every test ends
       at the -1 pair on the last line. */
    if (!strcmp(name, "contract")) { *a = STANDIN_CONTRACT_VERSION; *b = 0; return; }
/* STRUCT answers a size and 0, FIELD an offset and a size. "PinCall.id" follows three 8-byte
   fields, so it gives 24 and 8. The field's C name is pasted into the string compared, so renaming
   a struct member also changes the name answered. */
#define STRUCT(T, jl) if (!strcmp(name, jl)) { *a = sizeof(T); *b = 0; return; }
#define FIELD(T, jl, f) if (!strcmp(name, jl "." #f)) { *a = offsetof(T, f); *b = sizeof(((T *)0)->f); return; }
    STRUCT(pin_call, "PinCall") STRUCT(share_call, "ShareCall") STRUCT(layout_call, "LayoutCall")
    FIELD(pin_call, "PinCall", box) FIELD(pin_call, "PinCall", extptr)
    FIELD(pin_call, "PinCall", integer64) FIELD(pin_call, "PinCall", id)
    FIELD(pin_call, "PinCall", data) FIELD(pin_call, "PinCall", nbytes)
    FIELD(pin_call, "PinCall", eltype) FIELD(pin_call, "PinCall", ndims)
    FIELD(pin_call, "PinCall", layout)
    FIELD(pin_call, "PinCall", tags) FIELD(pin_call, "PinCall", missing_tag)
    FIELD(pin_call, "PinCall", missing)
    /* Julia's String as julia.h lays it out (objects.h) */
    if (!strcmp(name, "String.data")) { *a = JSTRING_DATA; *b = 0; return; }
    if (!strcmp(name, "String.missing")) { *a = 1; *b = 0; return; }
    FIELD(share_call, "ShareCall", data) FIELD(share_call, "ShareCall", pin)
    FIELD(share_call, "ShareCall", eltype) FIELD(share_call, "ShareCall", ndims)
    FIELD(share_call, "ShareCall", dims) FIELD(share_call, "ShareCall", name)
    FIELD(share_call, "ShareCall", done) FIELD(share_call, "ShareCall", signal)
    FIELD(share_call, "ShareCall", id) FIELD(share_call, "ShareCall", box)
    FIELD(layout_call, "LayoutCall", names) FIELD(layout_call, "LayoutCall", count)
    FIELD(layout_call, "LayoutCall", answers) FIELD(layout_call, "LayoutCall", generation)
    STRUCT(unpin_call, "UnpinCall")
    FIELD(unpin_call, "UnpinCall", ids) FIELD(unpin_call, "UnpinCall", step)
    FIELD(unpin_call, "UnpinCall", count) FIELD(unpin_call, "UnpinCall", done)
    STRUCT(frame_call, "FrameCall") STRUCT(frame_column, "FrameColumn")
    FIELD(frame_call, "FrameCall", box) FIELD(frame_call, "FrameCall", extptr)
    FIELD(frame_call, "FrameCall", taken) FIELD(frame_call, "FrameCall", others)
    FIELD(frame_call, "FrameCall", ncol)
    FIELD(frame_call, "FrameCall", nrow) FIELD(frame_call, "FrameCall", names)
    FIELD(frame_call, "FrameCall", columns)
    FIELD(frame_column, "FrameColumn", kind) FIELD(frame_column, "FrameColumn", id)
    FIELD(frame_column, "FrameColumn", data) FIELD(frame_column, "FrameColumn", nbytes)
    FIELD(frame_column, "FrameColumn", eltype) FIELD(frame_column, "FrameColumn", ndims)
    FIELD(frame_column, "FrameColumn", layout) FIELD(frame_column, "FrameColumn", tags)
    FIELD(frame_column, "FrameColumn", missing_tag) FIELD(frame_column, "FrameColumn", missing)
    FIELD(frame_column, "FrameColumn", bytes)
    FIELD(frame_column, "FrameColumn", ends) FIELD(frame_column, "FrameColumn", missings)
    STRUCT(table_call, "TableCall")
    FIELD(table_call, "TableCall", ncol) FIELD(table_call, "TableCall", nrow)
    FIELD(table_call, "TableCall", names) FIELD(table_call, "TableCall", ids)
    FIELD(table_call, "TableCall", bytes) FIELD(table_call, "TableCall", ends)
    FIELD(table_call, "TableCall", missings) FIELD(table_call, "TableCall", name)
    FIELD(table_call, "TableCall", id) FIELD(table_call, "TableCall", box)
#undef STRUCT
#undef FIELD
    /* kinds whose elements R computes (bits, ranges, categorical arrays);
       the stand-in makes none of them */
    static const struct { const char *name; int64_t code, size; } computed[] = {
        {"BitArray", 17, 8}, {"Int64 range", 18, 16}, {"Int32 range", 19, 16},
        {"Float64 range", 20, 40}, {"Float64 LinRange", 21, 24}, {"pooled UInt8", 22, 64},
        {"pooled UInt16", 23, 64}, {"pooled UInt32", 24, 64}, {"pooled UInt64", 25, 64},
        {"pooled Int8", 26, 64}, {"pooled Int16", 27, 64}, {"pooled Int32", 28, 64},
        {"pooled Int64", 29, 64}};
    for (size_t k = 0; k < sizeof computed / sizeof computed[0]; k++)
        if (!strcmp(name, computed[k].name)) {
            *a = computed[k].code;
            *b = computed[k].size;
            return;
        }
    /* Starts at 1, leaving entry 0 out, and skips entries whose code is 0, so those names get -1
       as unknown ones do. */
    for (int k = 1; k < N_ELTYPES; k++)
        if (eltypes[k].code && !strcmp(name, eltypes[k].name)) {
            *a = eltypes[k].code;
            *b = (int64_t)eltypes[k].size;
            return;
        }
    *a = *b = -1;
}

jl_value_t *support_layout(jl_value_t *arg)
{
    /* The argument carries the address of a layout_call; the names, the answers and the generation
       pointer all travel through that struct. */
    layout_call *call = (layout_call *)(uintptr_t)arg->v.u;
    const char *name = (const char *)(uintptr_t)call->names;
    int64_t *answers = (int64_t *)(uintptr_t)call->answers;
    /* Names lie back to back, each ended by its NUL: after "contract" the pointer moves 9 bytes to
       the next. Name k fills answers 2k and 2k+1, so the caller provides room for twice count
       values. */
    for (int64_t k = 0; k < call->count; k++, name += strlen(name) + 1) {
        describe(name, &answers[2 * k], &answers[2 * k + 1]);
        /* The faults alter the answer after describe() has run: one shifts the first value by 8,
           the other makes the name look unknown and wins when both pick the same name. */
        if (!strcmp(name, fault.layout_name)) answers[2 * k] += 8;
        if (!strcmp(name, fault.layout_missing)) answers[2 * k] = answers[2 * k + 1] = -1;
    }
    /* Hands out the counter's address, not its value, so the caller can notice a later load by
       reading it again without another call. */
    call->generation = (uint64_t)(uintptr_t)&generation;
    return box_value(K_INT64, 0, 0, 0);
}

/* include(path) of a module file into Main, for a path at an address:
   returns "" or the reason as a String. A file that defines TarvexSupport
   loads the module. */
jl_value_t *support_include(jl_value_t *arg)
{
    const char *path = (const char *)(uintptr_t)arg->v.u;
    char text[16384] = "";
    FILE *f = fopen(path, "r");
    if (f) {
        /* One byte is kept back for the NUL that strstr needs. Only the first 16383 bytes are
           searched, so the module line has to come within them. */
        size_t n = fread(text, 1, sizeof text - 1, f);
        text[n] = '\0';
        fclose(f);
    }
    char reason[4200] = "";
    if (!f) snprintf(reason, sizeof reason, "SystemError: opening file \"%s\": No such file or directory", path);
    else if (!strstr(text, "module TarvexSupport")) snprintf(reason, sizeof reason, "UndefVarError: TarvexSupport not defined");
    else {
        /* Nothing in the file is run; finding the module line counts as a load. It also clears the
           no_module fault, and reason stays "", which tells the caller it succeeded. */
        fault.no_module = 0;
        module_loads++;
        generation++;
    }
    return text_value(reason);
}

