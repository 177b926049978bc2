#include "julia.h"

#include "conditions.h"
#include "layout.h"
#include "lists.h"

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <link.h>
#endif
#endif

#define TARVEX_DEFINE_API(result, name, params) result(*name##_ptr) params = nullptr;
TARVEX_JULIA_API(TARVEX_DEFINE_API)
TARVEX_JULIA_API_LAST(TARVEX_DEFINE_API)
#undef TARVEX_DEFINE_API

// ---- The binding's state ------------------------------------------------------
//
// | state        | alive | complete | forked | generation                          |
// |--------------|-------|----------|--------|-------------------------------------|
// | unbound      | no    | no       | no     | (at load, and after tarvex_shutdown) |
// | bound        | yes   | yes      | no     | the one the functions were resolved at |
// | partly bound | yes   | no       | no     | (a bind stopped with an error, or the module loaded again did not match: nothing is called until the next bind) |
// | stale        | yes   | yes      | no     | moved: the module file was loaded again since the bind; the next call resolves its functions again and checks its layout first |
// | forked child | any   | any      | yes    | (a child process: nothing calls Julia) |
//
// tarvex:::binding_state() reports it, for bug reports.
struct tarvex_binding_state {
    bool alive;                     // from the start of a bind until tarvex_julia_unbind
    bool complete;                  // the bind ran to its end: only then is anything called
    bool forked;                    // set by the fork handler in a child forked after the first bind
    int64_t load_pid;               // the process that loaded the library
    // Grows each time the module file is loaded; the value the functions
    // were resolved at. A load after the bind resolves them again before the
    // next call, so that no function of a replaced module is ever called.
    const int64_t *generation;
    int64_t bound_generation;
    void *library;                  // the Julia runtime library: found once, then kept
    jl_value_t *functions[TARVEX_NFUNCTIONS];   // by tarvex_function; all null when unbound
};
static tarvex_binding_state tarvex_binding = {};

// ---- Forked children ----------------------------------------------------------

// Julia in a forked child can deadlock: a child never calls it. A fork
// handler, registered at the first bind, marks children forked after it;
// a bind compares the process id with the one that loaded the library, for
// children forked before.

static int64_t tarvex_current_pid()
{
#ifdef _WIN32
    return static_cast<int64_t>(_getpid());
#else
    return static_cast<int64_t>(getpid());
#endif
}

bool tarvex_is_forked_child() { return tarvex_binding.forked; }

bool tarvex_may_call_julia()
{
    return tarvex_binding.alive && tarvex_binding.complete && !tarvex_binding.forked;
}

void tarvex_check_bound(const char *what)
{
    if (tarvex_binding.forked)
        Rf_error("tarvex: cannot %s in a forked child process: Julia can only be called "
                 "from the process that bound it. Do this in the parent process.", what);
    if (!tarvex_may_call_julia())
        Rf_error("tarvex: the Julia runtime is not bound. Start Julia with julia_setup(), "
                 "then bind it with tarvex_setup().");
}

bool tarvex_has(tarvex_function f) { return tarvex_binding.functions[f] != nullptr; }

#ifndef _WIN32
static void tarvex_mark_forked() { tarvex_binding.forked = true; }
#endif

// Keeps this library mapped for the life of the process once it may have
// views: their finalizers, and the fork handler, point into it, and R may
// be asked to unload it (library.dynam.unload) while views live.
static void tarvex_keep_loaded()
{
    static bool kept = false;
    if (kept) return;
    kept = true;
#ifdef _WIN32
    HMODULE self;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&tarvex_keep_loaded), &self);
#else
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&tarvex_keep_loaded), &self) != 0 && self.dli_fname)
        dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    pthread_atfork(nullptr, nullptr, tarvex_mark_forked);
#endif
}

void tarvex_julia_note_load() { tarvex_binding.load_pid = tarvex_current_pid(); }

// Refuses to call Julia at all (bind, load) from a forked child.
static void tarvex_refuse_forked(const char *what)
{
    if (tarvex_binding.forked || tarvex_current_pid() != tarvex_binding.load_pid)
        Rf_error("tarvex: cannot %s in a forked child process: Julia can only be "
                 "called from the process that started it. Do this in the parent process.", what);
}

// ---- Finding the loaded runtime ---------------------------------------------------

#ifdef _WIN32

#define TARVEX_LIBRARY_FILE "libjulia.dll"

static void *tarvex_find_loaded(const char *stem)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s.dll", stem);
    return reinterpret_cast<void *>(GetModuleHandleA(name));
}

static void *tarvex_symbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

#else

#ifdef __APPLE__
#define TARVEX_LIBRARY_FILE "libjulia.dylib"
#else
#define TARVEX_LIBRARY_FILE "libjulia.so"
#endif

// Skips ".<digits>" groups, as in a version suffix; returns where they end.
static const char *tarvex_skip_version(const char *s)
{
    while (s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
        s++;
        while (*s >= '0' && *s <= '9') s++;
    }
    return s;
}

// Whether a file name is stem + the shared-library suffix + any version:
// libjulia.so, libjulia.so.1, libjulia.so.1.11.2 on Linux;
// libjulia.dylib, libjulia.1.11.dylib on macOS.
static bool tarvex_is_library_name(const char *base, const char *stem)
{
    size_t n = std::strlen(stem);
    if (std::strncmp(base, stem, n) != 0) return false;
    const char *rest = base + n;
#ifdef __APPLE__
    return std::strcmp(tarvex_skip_version(rest), ".dylib") == 0;
#else
    if (std::strncmp(rest, ".so", 3) != 0) return false;
    return *tarvex_skip_version(rest + 3) == '\0';
#endif
}

struct tarvex_search {
    const char *stem;
    char path[4096];
};

static bool tarvex_consider(tarvex_search *s, const char *path)
{
    if (path == nullptr || *path == '\0') return false;
    const char *slash = std::strrchr(path, '/');
    if (!tarvex_is_library_name(slash ? slash + 1 : path, s->stem)) return false;
    std::snprintf(s->path, sizeof s->path, "%s", path);
    return true;
}

#ifdef __APPLE__
static bool tarvex_search_loaded(tarvex_search *s)
{
    uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; i < count; i++)
        if (tarvex_consider(s, _dyld_get_image_name(i))) return true;
    return false;
}
#else
static int tarvex_phdr_callback(struct dl_phdr_info *info, size_t, void *data)
{
    return tarvex_consider(static_cast<tarvex_search *>(data), info->dlpi_name);
}

static bool tarvex_search_loaded(tarvex_search *s)
{
    return dl_iterate_phdr(tarvex_phdr_callback, s) != 0;
}
#endif

// A handle on the loaded object named stem, or null; RTLD_NOLOAD makes sure
// nothing gets loaded.
static void *tarvex_find_loaded(const char *stem)
{
    tarvex_search s;
    s.stem = stem;
    if (!tarvex_search_loaded(&s)) return nullptr;
    return dlopen(s.path, RTLD_LAZY | RTLD_NOLOAD);
}

static void *tarvex_symbol(void *module, const char *name) { return dlsym(module, name); }

#endif

static void *tarvex_runtime_module()
{
    if (tarvex_binding.library != nullptr) return tarvex_binding.library;
    tarvex_binding.library = tarvex_find_loaded("libjulia");
    if (tarvex_binding.library == nullptr)
        tarvex_binding.library = tarvex_find_loaded("libjulia-internal");
    if (tarvex_binding.library == nullptr)
        Rf_error("tarvex: cannot find loaded Julia library (" TARVEX_LIBRARY_FILE "). "
                 "Is julia_setup() initialized?");
    return tarvex_binding.library;
}

// Stores the exported symbol name in slot, or stops the bind. Found only
// as libjulia-internal, Julia 1.8 and later exports it as "i" + name.
template <typename F> static void tarvex_resolve(F &slot, const char *name)
{
    void *sym = tarvex_symbol(tarvex_runtime_module(), name);
    if (sym == nullptr) {
        char internal[64];
        std::snprintf(internal, sizeof internal, "i%s", name);
        sym = tarvex_symbol(tarvex_runtime_module(), internal);
    }
    static_assert(sizeof slot == sizeof sym, "function and data pointers differ");
    std::memcpy(&slot, &sym, sizeof slot);
    if (sym == nullptr)
        Rf_error("tarvex: failed to resolve Julia symbol '%s'. "
                 "Is julia_setup() initialized?", name);
}

// The C API up to the module's functions; a libjulia can be loaded before
// Julia is started (a julia_setup() that failed half way), and calling
// into it then crashes.
static void tarvex_resolve_api()
{
#define TARVEX_RESOLVE_API(result, name, params) tarvex_resolve(name##_ptr, #name);
    TARVEX_JULIA_API(TARVEX_RESOLVE_API)
#undef TARVEX_RESOLVE_API
    if (!jl_is_initialized_ptr())
        Rf_error("tarvex: the Julia library is loaded, but Julia has not been started. "
                 "Is julia_setup() initialized?");
}

// ---- Calls into Julia ------------------------------------------------------------------

// Julia's text for the last failed call.
static char tarvex_reason[512];

const char *tarvex_julia_reason() { return tarvex_reason; }

const char *tarvex_julia_refusal()
{
    static const char own[] = "ArgumentError: ";
    return std::strncmp(tarvex_reason, own, sizeof own - 1) == 0 ? tarvex_reason + sizeof own - 1
                                                                 : tarvex_reason;
}

void tarvex_julia_failed(tarvex_outcome outcome, const char *what, const char *reason,
                         void (*undo)(void *), void *data)
{
    char kept[sizeof tarvex_reason];
    std::snprintf(kept, sizeof kept, "%s", reason);
    if (undo != nullptr) undo(data);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    Rf_error("tarvex: %s%s", what, kept);
}

// Asks TarvexSupport for the text of the pending exception, which stays
// rooted in Julia's exception slot until this call returns.
static void tarvex_read_reason(jl_value_t *exception)
{
    tarvex_reason[0] = '\0';
    jl_value_t *f = tarvex_binding.functions[TARVEX_FN_error_text];
    if (exception == nullptr || f == nullptr) return;
    jl_value_t *text = jl_call1_ptr(f, exception);
    if (text == nullptr || jl_exception_occurred_ptr() != nullptr) return;
    std::snprintf(tarvex_reason, sizeof tarvex_reason, "%s", jl_string_ptr_ptr(text));
}

static void tarvex_resolve_functions();

tarvex_outcome tarvex_call(tarvex_function f, uint64_t arg, jl_value_t **result)
{
    if (*tarvex_binding.generation != tarvex_binding.bound_generation) tarvex_resolve_functions();
    *result = nullptr;
    jl_value_t *fn = tarvex_binding.functions[f];
    if (fn == nullptr) {
        std::snprintf(tarvex_reason, sizeof tarvex_reason,
                      "TarvexSupport, loaded again, no longer matches this tarvex; "
                      "tarvex_setup() says why");
        return TARVEX_THREW;
    }
    *result = jl_call1_ptr(fn, jl_box_uint64_ptr(arg));
    jl_value_t *exception = jl_exception_occurred_ptr();
    if (exception == nullptr && *result != nullptr) return TARVEX_RETURNED;
    tarvex_read_reason(exception);
    static const char interrupt[] = "InterruptException";
    if (std::strncmp(tarvex_reason, interrupt, sizeof interrupt - 1) == 0)
        return TARVEX_INTERRUPTED;
    return TARVEX_THREW;
}

// ---- The module -----------------------------------------------------------------------

static const char *const tarvex_function_names[TARVEX_NFUNCTIONS] = {
#define TARVEX_FUNCTION_NAME(name, required) #name,
    TARVEX_MODULE_FUNCTIONS(TARVEX_FUNCTION_NAME)
#undef TARVEX_FUNCTION_NAME
};

static const bool tarvex_function_required[TARVEX_NFUNCTIONS] = {
#define TARVEX_FUNCTION_REQUIRED(name, required) required,
    TARVEX_MODULE_FUNCTIONS(TARVEX_FUNCTION_REQUIRED)
#undef TARVEX_FUNCTION_REQUIRED
};

// TarvexSupport.<name>, or null. The value is a function bound in the
// module, which roots it while the module is Main's TarvexSupport.
static jl_value_t *tarvex_module_function(const char *name)
{
    char code[64];
    std::snprintf(code, sizeof code, "TarvexSupport.%s", name);
    return jl_eval_string_ptr(code);
}

// Evaluates every function; returns the first required one that is
// missing, or null.
static const char *tarvex_evaluate_functions()
{
    const char *missing = nullptr;
    for (int f = 0; f < TARVEX_NFUNCTIONS; f++) {
        tarvex_binding.functions[f] = tarvex_module_function(tarvex_function_names[f]);
        if (tarvex_binding.functions[f] == nullptr && tarvex_function_required[f] && !missing)
            missing = tarvex_function_names[f];
    }
    return missing;
}

static void tarvex_forget_functions()
{
    for (int f = 0; f < TARVEX_NFUNCTIONS; f++) tarvex_binding.functions[f] = nullptr;
}

[[noreturn]] static void tarvex_module_mismatch(const char *what)
{
    tarvex_forget_functions();
    Rf_error("tarvex: the TarvexSupport module loaded in Julia does not match this version "
             "of tarvex (%s). Load the one shipped with tarvex: tarvex_setup() does.", what);
}

// The names of tarvex_layout_table, one after another, as layout() reads
// them; made once.
static const char *tarvex_layout_names()
{
    static char names[4096];
    if (names[0] == '\0') {
        char *p = names;
        for (int k = 0; k < tarvex_layout_count; k++) {
            std::strcpy(p, tarvex_layout_table[k].name);
            p += std::strlen(p) + 1;
        }
    }
    return names;
}

// Asks the module for the sizes, offsets and element type codes of
// tarvex_layout_table and compares. Writes what differs into why and
// returns false; raises no R condition (it also runs from finalizers).
static bool tarvex_layout_matches(char *why, size_t size)
{
    static int64_t answers[2 * tarvex_layout_count];
    tarvex_layout_call call = {tarvex_address(tarvex_layout_names()), tarvex_layout_count,
                               tarvex_address(answers), 0};
    jl_value_t *result;
    const int64_t *generation = tarvex_binding.generation;
    tarvex_binding.generation = &tarvex_binding.bound_generation;   // no resolving again inside
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_layout, tarvex_address(&call), &result);
    tarvex_binding.generation = generation;
    if (outcome != TARVEX_RETURNED) {
        std::snprintf(why, size, "TarvexSupport.layout failed: %s", tarvex_julia_reason());
        return false;
    }
    for (int k = 0; k < tarvex_layout_count; k++) {
        const tarvex_layout_entry &e = tarvex_layout_table[k];
        if (answers[2 * k] == e.first && answers[2 * k + 1] == e.second) continue;
        if (k == 0 && answers[0] == -1)
            std::snprintf(why, size, "it has no contract version; this tarvex's is %lld",
                          static_cast<long long>(e.first));
        else if (k == 0)
            std::snprintf(why, size, "its contract is version %lld, this tarvex's is %lld",
                          static_cast<long long>(answers[0]), static_cast<long long>(e.first));
        else if (answers[2 * k] == -1)
            std::snprintf(why, size, "it has no %s", e.name);
        else
            std::snprintf(why, size, "%s is (%lld, %lld) there, (%lld, %lld) here", e.name,
                          static_cast<long long>(answers[2 * k]),
                          static_cast<long long>(answers[2 * k + 1]),
                          static_cast<long long>(e.first), static_cast<long long>(e.second));
        return false;
    }
    tarvex_binding.generation = reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(call.generation));
    tarvex_binding.bound_generation = *tarvex_binding.generation;
    return true;
}

// After the module file was loaded again: the new module's functions,
// once its layout is checked; when a function is missing or the layout
// differs, nothing is called until the next bind, which says why.
static void tarvex_resolve_functions()
{
    tarvex_binding.bound_generation = *tarvex_binding.generation;
    char why[600];
    if (tarvex_evaluate_functions() != nullptr || !tarvex_layout_matches(why, sizeof why)) {
        tarvex_forget_functions();
        tarvex_binding.complete = false;
    }
}

// ---- Binding ----------------------------------------------------------------------------

void tarvex_julia_bind()
{
    tarvex_refuse_forked("bind Julia");
    tarvex_keep_loaded();
    tarvex_binding.alive = true;
    tarvex_binding.complete = false;
    tarvex_forget_functions();
    tarvex_resolve_api();
    const char *missing = tarvex_evaluate_functions();
    if (tarvex_binding.functions[TARVEX_FN_pin] == nullptr || tarvex_binding.functions[TARVEX_FN_unpin] == nullptr) {
        tarvex_forget_functions();
        Rf_error("tarvex: failed to resolve TarvexSupport functions. Is TarvexSupport loaded?");
    }
    if (missing != nullptr) {
        char why[100];
        std::snprintf(why, sizeof why, "it has no TarvexSupport.%s", missing);
        tarvex_module_mismatch(why);
    }
    char why[600];
    if (!tarvex_layout_matches(why, sizeof why)) tarvex_module_mismatch(why);
#define TARVEX_RESOLVE_API(result, name, params) tarvex_resolve(name##_ptr, #name);
    TARVEX_JULIA_API_LAST(TARVEX_RESOLVE_API)
#undef TARVEX_RESOLVE_API
    tarvex_binding.complete = true;
}

void tarvex_julia_unbind()
{
    tarvex_binding.alive = false;
    tarvex_binding.complete = false;
    tarvex_forget_functions();
}

// Julia code that includes the file at a C string's address into Main and
// returns "" or Julia's reason. The path travels as an address, so no text
// of it is ever parsed as Julia code.
static const char tarvex_include_code[] =
    "p -> try; Base.include(Main, unsafe_string(Ptr{UInt8}(p))); \"\"; "
    "catch e; sprint(showerror, e); end";

void tarvex_julia_load_module(const char *path)
{
    tarvex_refuse_forked("load TarvexSupport");
    tarvex_resolve_api();
    // The function is bound in Main, so the box made next cannot collect it.
    jl_value_t *include = jl_eval_string_ptr(tarvex_include_code);
    jl_value_t *result = include == nullptr ? nullptr
        : jl_call1_ptr(include, jl_box_uint64_ptr(tarvex_address(path)));
    if (result == nullptr || jl_exception_occurred_ptr() != nullptr)
        Rf_error("tarvex: Julia could not load %s", path);
    const char *reason = jl_string_ptr_ptr(result);
    if (*reason) Rf_error("tarvex: Julia could not load %s: %s", path, reason);
}

// ---- The state, for bug reports ---------------------------------------------------------

static const char *tarvex_binding_name()
{
    if (tarvex_binding.forked || tarvex_current_pid() != tarvex_binding.load_pid)
        return "forked child";
    if (!tarvex_binding.alive) return "unbound";
    if (!tarvex_binding.complete) return "partly bound";
    if (*tarvex_binding.generation != tarvex_binding.bound_generation) return "stale";
    return "bound";
}

SEXP tarvex_binding_report()
{
    static const char *const names[] = {"state", "process", "loaded_in", "library_found",
                                        "module_loads", "bound_at", "functions"};
    const int n = sizeof names / sizeof names[0];
    SEXP ans = PROTECT(tarvex_named_list(n, names));
    SET_VECTOR_ELT(ans, 0, Rf_mkString(tarvex_binding_name()));
    SET_VECTOR_ELT(ans, 1, Rf_ScalarReal(static_cast<double>(tarvex_current_pid())));
    SET_VECTOR_ELT(ans, 2, Rf_ScalarReal(static_cast<double>(tarvex_binding.load_pid)));
    SET_VECTOR_ELT(ans, 3, Rf_ScalarLogical(tarvex_binding.library != nullptr));
    const bool known = tarvex_binding.generation != nullptr;
    SET_VECTOR_ELT(ans, 4, Rf_ScalarReal(known ? static_cast<double>(*tarvex_binding.generation) : NA_REAL));
    SET_VECTOR_ELT(ans, 5, Rf_ScalarReal(known ? static_cast<double>(tarvex_binding.bound_generation) : NA_REAL));
    int count = 0;
    for (int f = 0; f < TARVEX_NFUNCTIONS; f++) count += tarvex_binding.functions[f] != nullptr;
    SEXP functions = Rf_allocVector(STRSXP, count);
    SET_VECTOR_ELT(ans, 6, functions);
    for (int f = 0, k = 0; f < TARVEX_NFUNCTIONS; f++)
        if (tarvex_binding.functions[f] != nullptr)
            SET_STRING_ELT(functions, k++, Rf_mkChar(tarvex_function_names[f]));
    UNPROTECT(1);
    return ans;
}
