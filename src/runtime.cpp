// Binding to the Julia runtime that another package has already started in
// this process. Nothing links against Julia: the runtime is found among the
// objects already loaded, never loaded here, and its C API is resolved by
// name. Every call into Julia goes through tarvex_call.
#include "tarvex.h"

#include <cstdarg>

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

jl_value_t *(*jl_eval_string_ptr)(const char *) = nullptr;
jl_value_t *(*jl_call1_ptr)(jl_value_t *, jl_value_t *) = nullptr;
jl_value_t *(*jl_box_uint64_ptr)(uint64_t) = nullptr;
int64_t (*jl_unbox_int64_ptr)(jl_value_t *) = nullptr;
uint64_t (*jl_unbox_uint64_ptr)(jl_value_t *) = nullptr;
void *(*jl_unbox_voidpointer_ptr)(jl_value_t *) = nullptr;
jl_value_t *(*jl_get_field_ptr)(jl_value_t *, const char *) = nullptr;
jl_value_t *(*jl_exception_occurred_ptr)(void) = nullptr;
void *(*jl_array_ptr_ptr)(jl_value_t *) = nullptr;
double (*jl_unbox_float64_ptr)(jl_value_t *) = nullptr;
const char *(*jl_string_ptr_ptr)(jl_value_t *) = nullptr;
int (*jl_is_initialized_ptr)(void) = nullptr;

jl_value_t *jl_pin_func = nullptr;
jl_value_t *jl_unpin_func = nullptr;
jl_value_t *jl_minimum_func = nullptr;
jl_value_t *jl_maximum_func = nullptr;
jl_value_t *jl_error_text_func = nullptr;
jl_value_t *jl_share_func = nullptr;
jl_value_t *jl_share_pinned_func = nullptr;
jl_value_t *jl_shared_func = nullptr;
jl_value_t *jl_unroot_func = nullptr;
jl_value_t *jl_drain_finished_func = nullptr;

int tarvex_julia_is_alive = TARVEX_UNBOUND;
int64_t tarvex_init_pid = 0;

// Found once, then kept for the life of the process.
static void *tarvex_julia_module = nullptr;

// ---- Forked children ---------------------------------------------------------

// Julia in a forked child can deadlock: a child never calls it. A fork
// handler marks children forked after the first bind; a bind also compares
// the process id with the one the library was loaded in, for children
// forked before.
static bool tarvex_forked = false;
static int64_t tarvex_load_pid = 0;

static int64_t tarvex_current_pid()
{
#ifdef _WIN32
    return static_cast<int64_t>(_getpid());
#else
    return static_cast<int64_t>(getpid());
#endif
}

bool tarvex_is_forked_child() { return tarvex_forked; }

bool tarvex_may_call_julia()
{
    return tarvex_julia_is_alive == TARVEX_BOUND && !tarvex_forked;
}

void tarvex_check_bound(const char *what)
{
    if (tarvex_forked)
        Rf_error("tarvex: cannot %s in a forked child process: Julia can only be called "
                 "from the process that bound it.", what);
    if (tarvex_julia_is_alive != TARVEX_BOUND)
        Rf_error("tarvex: the Julia runtime is not bound. Start Julia with julia_setup(), "
                 "then bind it with tarvex_setup().");
}

#ifndef _WIN32
static void tarvex_mark_forked() { tarvex_forked = true; }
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

// ---- Calls into Julia ----------------------------------------------------------

// Julia's text for the last failed call.
static char tarvex_reason[512];

const char *tarvex_julia_reason() { return tarvex_reason; }

// Asks TarvexSupport for the text of a pending exception. The exception
// stays rooted in Julia's exception slot until this call returns.
static void tarvex_read_reason(jl_value_t *exception)
{
    tarvex_reason[0] = '\0';
    if (jl_error_text_func == nullptr || jl_string_ptr_ptr == nullptr) return;
    jl_value_t *text = jl_call1_ptr(jl_error_text_func, exception);
    if (text == nullptr || jl_exception_occurred_ptr() != nullptr) return;
    std::snprintf(tarvex_reason, sizeof tarvex_reason, "%s", jl_string_ptr_ptr(text));
}

tarvex_outcome tarvex_call(jl_value_t *f, jl_value_t *arg, jl_value_t **result)
{
    *result = jl_call1_ptr(f, arg);
    jl_value_t *exception = jl_exception_occurred_ptr();
    if (exception == nullptr && *result != nullptr) return TARVEX_RETURNED;
    tarvex_reason[0] = '\0';
    if (exception != nullptr) tarvex_read_reason(exception);
    static const char interrupt[] = "InterruptException";
    if (std::strncmp(tarvex_reason, interrupt, sizeof interrupt - 1) == 0)
        return TARVEX_INTERRUPTED;
    return TARVEX_THREW;
}

tarvex_outcome tarvex_call_with_id(jl_value_t *f, uint64_t id, jl_value_t **result)
{
    return tarvex_call(f, jl_box_uint64_ptr(id), result);
}

// Signals a condition of class "interrupt", as R's own Ctrl-C does, and
// stops: handlers for interrupts see it, error handlers do not.
void tarvex_raise_interrupt()
{
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(cond, 0, Rf_mkString("tarvex: interrupted while Julia was running"));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(cls, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(cls, 1, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(4);
    Rf_error("tarvex: interrupted while Julia was running");
}

static SEXP tarvex_warning_body(void *msg)
{
    Rf_warning("%s", static_cast<const char *>(msg));
    return R_NilValue;
}

static SEXP tarvex_warning_caught(SEXP, void *) { return R_NilValue; }

void tarvex_warning(const char *fmt, ...)
{
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    R_tryCatchError(tarvex_warning_body, msg, tarvex_warning_caught, nullptr);
}

// ---- Finding the loaded runtime ------------------------------------------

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
    return reinterpret_cast<void *>(
        GetProcAddress(static_cast<HMODULE>(module), name));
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

static void *tarvex_symbol(void *module, const char *name)
{
    return dlsym(module, name);
}

#endif

static void *tarvex_runtime_module()
{
    if (tarvex_julia_module != nullptr) return tarvex_julia_module;
    tarvex_julia_module = tarvex_find_loaded("libjulia");
    if (tarvex_julia_module == nullptr)
        tarvex_julia_module = tarvex_find_loaded("libjulia-internal");
    if (tarvex_julia_module == nullptr)
        Rf_error("tarvex: cannot find loaded Julia library (" TARVEX_LIBRARY_FILE "). "
                 "Is julia_setup() initialized?");
    return tarvex_julia_module;
}

// The exported symbol name, or null.
template <typename F> static bool tarvex_lookup(F &slot, const char *name)
{
    void *sym = tarvex_symbol(tarvex_runtime_module(), name);
    static_assert(sizeof slot == sizeof sym, "function and data pointers differ");
    std::memcpy(&slot, &sym, sizeof slot);
    return sym != nullptr;
}

// Stores the exported symbol name in slot, or stops the bind.
template <typename F> static void tarvex_resolve(F &slot, const char *name)
{
    if (!tarvex_lookup(slot, name))
        Rf_error("tarvex: failed to resolve Julia symbol '%s'. "
                 "Is julia_setup() initialized?", name);
}

// ---- Binding -------------------------------------------------------------

// A libjulia can be loaded before Julia is started (a julia_setup() that
// failed half way); calling into it then crashes.
static void tarvex_check_started()
{
    tarvex_resolve(jl_is_initialized_ptr, "jl_is_initialized");
    if (!jl_is_initialized_ptr())
        Rf_error("tarvex: the Julia library is loaded, but Julia has not been started. "
                 "Is julia_setup() initialized?");
}

// Julia code that includes the file at a C string's address into Main and
// returns "" or Julia's reason. The path travels as an address, so no text
// of it is ever parsed as Julia code.
static const char tarvex_include_code[] =
    "p -> try; Base.include(Main, unsafe_string(Ptr{UInt8}(p))); \"\"; "
    "catch e; sprint(showerror, e); end";

// Loads the support module file into the running Julia, as include() in
// Main does; never starts a Julia.
SEXP C_tarvex_load_module(SEXP path)
{
    if (tarvex_forked || tarvex_current_pid() != tarvex_load_pid)
        Rf_error("tarvex: cannot load TarvexSupport in a forked child process: Julia can "
                 "only be called from the process that started it.");
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("tarvex: the module's path must be a single string");
    tarvex_resolve(jl_eval_string_ptr, "jl_eval_string");
    tarvex_resolve(jl_call1_ptr, "jl_call1");
    tarvex_resolve(jl_box_uint64_ptr, "jl_box_uint64");
    tarvex_resolve(jl_exception_occurred_ptr, "jl_exception_occurred");
    tarvex_resolve(jl_string_ptr_ptr, "jl_string_ptr");
    tarvex_check_started();
    // The function is bound in Main, so the box made next cannot collect it.
    jl_value_t *include = jl_eval_string_ptr(tarvex_include_code);
    const char *file = Rf_translateCharUTF8(STRING_ELT(path, 0));
    jl_value_t *result = include == nullptr ? nullptr
        : jl_call1_ptr(include, jl_box_uint64_ptr(reinterpret_cast<uintptr_t>(file)));
    if (result == nullptr || jl_exception_occurred_ptr() != nullptr)
        Rf_error("tarvex: Julia could not load %s", file);
    const char *reason = jl_string_ptr_ptr(result);
    if (*reason) Rf_error("tarvex: Julia could not load %s: %s", file, reason);
    return R_NilValue;
}

SEXP C_tarvex_init_runtime()
{
    if (tarvex_forked || tarvex_current_pid() != tarvex_load_pid)
        Rf_error("tarvex: cannot bind Julia in a forked child process: Julia can only be "
                 "called from the process that started it.");
    tarvex_keep_loaded();
    tarvex_julia_is_alive = TARVEX_PARTLY_BOUND;
    tarvex_init_pid = tarvex_current_pid();

    tarvex_resolve(jl_eval_string_ptr, "jl_eval_string");
    tarvex_resolve(jl_call1_ptr, "jl_call1");
    tarvex_resolve(jl_box_uint64_ptr, "jl_box_uint64");
    tarvex_resolve(jl_unbox_int64_ptr, "jl_unbox_int64");
    tarvex_resolve(jl_unbox_uint64_ptr, "jl_unbox_uint64");
    tarvex_resolve(jl_unbox_voidpointer_ptr, "jl_unbox_voidpointer");
    tarvex_resolve(jl_get_field_ptr, "jl_get_field");
    tarvex_resolve(jl_exception_occurred_ptr, "jl_exception_occurred");
    tarvex_resolve(jl_array_ptr_ptr, "jl_array_ptr");
    tarvex_check_started();

    jl_pin_func = jl_eval_string_ptr("TarvexSupport.pin");
    jl_unpin_func = jl_eval_string_ptr("TarvexSupport.unpin");
    if (jl_pin_func == nullptr || jl_unpin_func == nullptr)
        Rf_error("tarvex: failed to resolve TarvexSupport functions. "
                 "Is TarvexSupport loaded?");

    jl_minimum_func = jl_eval_string_ptr("TarvexSupport.pinned_minimum");
    jl_maximum_func = jl_eval_string_ptr("TarvexSupport.pinned_maximum");
    jl_error_text_func = jl_eval_string_ptr("TarvexSupport.error_text");
    jl_share_func = jl_eval_string_ptr("TarvexSupport.share");
    jl_share_pinned_func = jl_eval_string_ptr("TarvexSupport.share_pinned");
    jl_shared_func = jl_eval_string_ptr("TarvexSupport.shared");
    jl_unroot_func = jl_eval_string_ptr("TarvexSupport.unroot");
    jl_drain_finished_func = jl_eval_string_ptr("TarvexSupport.drain_finished");

    tarvex_resolve(jl_unbox_float64_ptr, "jl_unbox_float64");
    tarvex_lookup(jl_string_ptr_ptr, "jl_string_ptr");
    tarvex_julia_is_alive = TARVEX_BOUND;
    tarvex_end_queued_pins();
    tarvex_report_deferred();
    return R_NilValue;
}

SEXP C_tarvex_shutdown()
{
    tarvex_julia_is_alive = TARVEX_SHUT_DOWN;
    jl_pin_func = nullptr;
    jl_unpin_func = nullptr;
    jl_minimum_func = nullptr;
    jl_maximum_func = nullptr;
    jl_error_text_func = nullptr;
    jl_share_func = jl_share_pinned_func = jl_shared_func = nullptr;
    jl_unroot_func = jl_drain_finished_func = nullptr;
    return R_NilValue;
}

void tarvex_note_load() { tarvex_load_pid = tarvex_current_pid(); }
