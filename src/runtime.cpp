// Binding to the Julia runtime that another package has already started in
// this process. Nothing links against Julia: the runtime is found among the
// objects already loaded, never loaded here, and its C API is resolved by
// name.
#include "tarvex.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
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

jl_value_t *jl_pin_func = nullptr;
jl_value_t *jl_unpin_func = nullptr;
jl_value_t *jl_sum_func = nullptr;
jl_value_t *jl_minimum_func = nullptr;
jl_value_t *jl_maximum_func = nullptr;

int tarvex_julia_is_alive = 0;
int64_t tarvex_init_pid = 0;

// Found once, then kept for the life of the process.
static void *tarvex_julia_module = nullptr;
// Set when a bind runs to its end; cleared when one starts and at shutdown.
static bool tarvex_bound = false;

int64_t tarvex_current_pid()
{
#ifdef _WIN32
    return static_cast<int64_t>(_getpid());
#else
    return static_cast<int64_t>(getpid());
#endif
}

bool tarvex_bind_completed() { return tarvex_julia_is_alive && tarvex_bound; }

bool tarvex_in_binding_process()
{
    return tarvex_julia_is_alive && tarvex_current_pid() == tarvex_init_pid;
}

jl_value_t *tarvex_call_with_id(jl_value_t *f, uint64_t id)
{
    jl_value_t *result = jl_call1_ptr(f, jl_box_uint64_ptr(id));
    if (jl_exception_occurred_ptr() != nullptr) return nullptr;
    return result;
}

// ---- Finding the loaded runtime ------------------------------------------

#ifdef _WIN32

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
        Rf_error("tarvex: cannot find loaded Julia library (libjulia.dll). "
                 "Is julia_setup() initialized?");
    return tarvex_julia_module;
}

// Stores the exported symbol name in slot, or stops the bind.
template <typename F> static void tarvex_resolve(F &slot, const char *name)
{
    void *sym = tarvex_symbol(tarvex_runtime_module(), name);
    if (sym == nullptr)
        Rf_error("tarvex: failed to resolve Julia symbol '%s'. "
                 "Is julia_setup() initialized?", name);
    static_assert(sizeof slot == sizeof sym, "function and data pointers differ");
    std::memcpy(&slot, &sym, sizeof slot);
}

// ---- Binding -------------------------------------------------------------

SEXP C_tarvex_init_runtime()
{
    tarvex_julia_is_alive = 1;
    tarvex_bound = false;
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

    jl_pin_func = jl_eval_string_ptr("TarvexSupport.pin");
    jl_unpin_func = jl_eval_string_ptr("TarvexSupport.unpin");
    if (jl_pin_func == nullptr || jl_unpin_func == nullptr)
        Rf_error("tarvex: failed to resolve TarvexSupport functions. "
                 "Is TarvexSupport loaded?");

    jl_sum_func = jl_eval_string_ptr("TarvexSupport.pinned_sum");
    jl_minimum_func = jl_eval_string_ptr("TarvexSupport.pinned_minimum");
    jl_maximum_func = jl_eval_string_ptr("TarvexSupport.pinned_maximum");

    tarvex_resolve(jl_unbox_float64_ptr, "jl_unbox_float64");
    tarvex_bound = true;
    return R_NilValue;
}

SEXP C_tarvex_shutdown()
{
    tarvex_julia_is_alive = 0;
    tarvex_bound = false;
    jl_pin_func = nullptr;
    jl_unpin_func = nullptr;
    jl_sum_func = nullptr;
    jl_minimum_func = nullptr;
    jl_maximum_func = nullptr;
    return R_NilValue;
}
