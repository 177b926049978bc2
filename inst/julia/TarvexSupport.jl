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

module TarvexSupport

const state = Main.TarvexSupportState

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

end # module
