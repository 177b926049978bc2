# The Julia side of the R package tarvex: pins arrays so that R can view
# their memory in place, and computes min and max of pinned Float64 and
# Float32 arrays by R's rules.
# tarvex_setup() loads this file into Main through JuliaCall; it can also be
# loaded with include() before binding.

# The pin registry and the id counter live in a module of their own, made
# once per Julia session: loading this file again redefines TarvexSupport
# but keeps every live pin, and ids never repeat.
isdefined(Main, :TarvexSupportState) || Core.eval(Main, :(module TarvexSupportState
    # The only references that keep pinned arrays alive, by pin id.
    const registry = Dict{UInt64,Any}()
    # Odd ids above 2^63.
    const next_id = Ref{UInt64}(0x8000000000000001)
end))

# The share registry lives, like the pins, in a module made once per
# session. roots: the arrays R's handles keep alive, by share id; finished:
# the ids whose memory Julia no longer reaches, for R to collect.
isdefined(Main, :TarvexShareState) || Core.eval(Main, :(module TarvexShareState
    const roots = Dict{UInt64,Any}()
    const finished = UInt64[]
    const next_id = Ref{UInt64}(1)
end))

module TarvexSupport

const state = Main.TarvexSupportState
const shares = Main.TarvexShareState

"What R reads, field by field, after a pin: ptr is the first element's
address, strides are in elements (negative for reversed ranges)."
struct PinInfo
    id::UInt64
    ptr::Ptr{Cvoid}
    nbytes::Int64
    eltype_code::Int64
    ndims::Int64
    dims::Vector{Int64}
    strides::Vector{Int64}
end

# R reads the last PinInfo without rooting it: keep it until the next call.
const last_info = Ref{Any}(nothing)

# The element types R can hold, by the codes R knows them by.
const eltype_codes = Dict{Type,Int64}(
    Float64 => 1, Int32 => 2, Float32 => 3, Int64 => 4, ComplexF64 => 5, UInt8 => 6,
    Bool => 7, Int8 => 8, Int16 => 9, UInt16 => 10, UInt32 => 11, ComplexF32 => 12)

# The array whose memory a pin of a keeps alive: a view keeps its parent.
function storage(a::AbstractArray)
    p = parent(a)
    return p === a ? a : storage(p)
end

pinned_bytes(a::AbstractArray) = Int64(length(a) * Base.elsize(a))

# Whether every element, at its stride, lies within the memory of the array
# the pin keeps alive.
function inside(a::AbstractArray, ptr::Ptr{Cvoid}, st::Vector{Int64})
    isempty(a) && return true
    low = sum(min(0, (n - 1) * s) for (n, s) in zip(size(a), st); init = 0)
    high = sum(max(0, (n - 1) * s) for (n, s) in zip(size(a), st); init = 0)
    root = storage(a)
    first = UInt(ptr) + low * Base.elsize(a)
    last = UInt(ptr) + (high + 1) * Base.elsize(a)
    return first >= UInt(pointer(root)) && last <= UInt(pointer(root)) + pinned_bytes(root)
end

function pin(a::AbstractArray)
    last_info[] = nothing
    T = eltype(a)
    code = get(eltype_codes, T, 0)
    code == 0 && throw(ArgumentError("tarvex cannot view elements of type $T"))
    applicable(strides, a) && applicable(pointer, a) || throw(ArgumentError(
        "the elements of a $(typeof(a)) do not lie at fixed strides"))
    st = collect(Int64, strides(a))
    isempty(a) || all(k -> st[k] != 0 || size(a, k) == 1, 1:ndims(a)) || throw(ArgumentError(
        "a $(typeof(a)) has a zero stride"))
    ptr = Ptr{Cvoid}(pointer(a))
    UInt(ptr) % Base.elsize(a) == 0 || throw(ArgumentError(
        "the elements of a $(typeof(a)) are not aligned to their size"))
    inside(a, ptr, st) || throw(ArgumentError(
        "the elements of a $(typeof(a)) reach outside the memory of its parent"))
    info = PinInfo(state.next_id[], ptr, pinned_bytes(storage(a)), code,
                   ndims(a), collect(Int64, size(a)), st)
    # Entered last: nothing after this can throw, so no pin is lost.
    state.next_id[] += 2
    state.registry[info.id] = a
    last_info[] = info
    return info
end

"Ends a pin; returns the bytes it held, or -1 for an id that is not pinned."
function unpin(id::UInt64)
    last_info[] = nothing
    a = pop!(state.registry, id, nothing)
    return a === nothing ? Int64(-1) : pinned_bytes(storage(a))
end

function pinned_real(id::UInt64)
    last_info[] = nothing
    a = state.registry[id]
    eltype(a) in (Float64, Float32) || throw(ArgumentError("pin $id is not Float64 or Float32"))
    return a
end

# R's NA_real_ is a NaN whose low word is 1954; Float32 has no NA.
isna(x::Float64) = isnan(x) && reinterpret(UInt64, x) % UInt32 == 0x000007a2
isna(x::Float32) = false

# R's min or max: NA if any element is NA; otherwise NaN if any is NaN;
# otherwise the first element that is strictly better than all before it,
# so that of 0.0 and -0.0 the first wins. R answers for empty arrays.
function r_extreme(a, better)
    s = zero(eltype(a))
    seen = false
    for x in a
        if isnan(x)
            isna(s) || (s = x)
        elseif !seen || better(x, s)
            s = x
        end
        seen = true
    end
    seen || throw(ArgumentError("an empty array has no extreme"))
    return Float64(s)
end

pinned_minimum(id::UInt64) = r_extreme(pinned_real(id), <)
pinned_maximum(id::UInt64) = r_extreme(pinned_real(id), >)

"The text of an exception, as R shows a refusal; it starts with the type's name."
error_text(e) = sprint(showerror, e)

# ---- R vectors shared with Julia ------------------------------------------

const share_types = Dict{Int64,DataType}(1 => Float64, 2 => Int32, 5 => ComplexF64, 6 => UInt8)

# What R passes for a share: a C struct in R's memory, read here at its
# address (one UInt64, so that no boxed argument waits unrooted):
# data address, element type code, number of dims, address of a
# NUL-terminated name (0 for none), then the dims.
struct ShareRequest
    data::UInt64
    eltype_code::Int64
    ndims::Int64
    name::UInt64
end

# The object whose collection means that Julia no longer reaches the
# memory: the Memory from Julia 1.11 on (aliases made by reshape or vec
# share it, not the Array), the Array before.
memory_of(a::Array) = isdefined(a, :ref) ? getfield(getfield(a, :ref), :mem) : a

"Wraps R's vector at the address in a Julia Array, without a copy; returns the share id."
function share(addr::UInt64)
    last_info[] = nothing
    req = unsafe_load(Ptr{ShareRequest}(addr))
    T = share_types[req.eltype_code]
    dims = ntuple(k -> unsafe_load(Ptr{Int64}(addr + sizeof(ShareRequest)), k), req.ndims)
    a = unsafe_wrap(Array, Ptr{T}(req.data), dims; own = false)
    id = register(a, req.name)
    # Only record: a finalizer must not call R, and R drains the list.
    finalizer(m -> push!(shares.finished, id), memory_of(a))
    return id
end

"Shares the array a pin keeps alive: a second, independent root of it."
share_pinned(id::UInt64) = register(state.registry[id], UInt64(0))

function register(a, name::UInt64)
    id = shares.next_id[]
    name == 0 || Core.eval(Main, Expr(:(=), Symbol(unsafe_string(Ptr{UInt8}(name))), a))
    shares.next_id[] += 1
    shares.roots[id] = a
    return id
end

"The shared array, for a JuliaObject or R's handle."
shared(id::UInt64) = shares.roots[id]

"R's handle is gone: Julia's own references decide from now on."
unroot(id::UInt64) = (delete!(shares.roots, id); Int64(0))

"Writes up to capacity finished share ids at the address (after the
capacity itself) and returns how many, with finalizers held off meanwhile."
function drain_finished(addr::UInt64)
    capacity = unsafe_load(Ptr{Int64}(addr))
    GC.enable_finalizers(false)
    try
        n = min(capacity, length(shares.finished))
        for k in 1:n
            unsafe_store!(Ptr{UInt64}(addr + 8), shares.finished[k], k)
        end
        deleteat!(shares.finished, 1:n)
        return Int64(n)
    finally
        GC.enable_finalizers(true)
    end
end

end # module
