# The Julia side of the R package tarvex: pins arrays so that R can view
# their memory in place, and computes min and max of pinned Float64 arrays
# by R's rules.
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

"What R reads, field by field, after a pin."
struct PinInfo
    id::UInt64
    ptr::Ptr{Cvoid}
    nbytes::Int64
    eltype_code::Int64
    ndims::Int64
    dims::Vector{Int64}
end

# R reads the last PinInfo without rooting it: keep it until the next call.
const last_info = Ref{Any}(nothing)

eltype_code(::Type{Float64}) = 1
eltype_code(::Type{Int32}) = 2
eltype_code(::Type{Float32}) = 3
eltype_code(::Type{Int64}) = 4
eltype_code(::Type) = 0

# Whether the elements lie one after another in column-major order, so that
# R may index them as its own vectors.
function contiguous(a::AbstractArray)
    isbitstype(eltype(a)) && applicable(strides, a) && applicable(pointer, a) || return false
    expected = 1
    for (stride, n) in zip(strides(a), size(a))
        n == 1 || stride == expected || return false
        expected *= n
    end
    return true
end

# The array whose memory a pin of a keeps alive: a view keeps its parent.
function storage(a::AbstractArray)
    p = parent(a)
    return p === a ? a : storage(p)
end

pinned_bytes(a::AbstractArray) = Int64(length(a) * Base.elsize(a))

function pin(a::AbstractArray)
    last_info[] = nothing
    contiguous(a) || throw(ArgumentError(
        "the elements of a $(typeof(a)) are not contiguous in column-major order"))
    ptr = Ptr{Cvoid}(pointer(a))
    UInt(ptr) % Base.elsize(a) == 0 || throw(ArgumentError(
        "the elements of a $(typeof(a)) are not aligned to their size"))
    info = PinInfo(state.next_id[], ptr, pinned_bytes(storage(a)), eltype_code(eltype(a)),
                   ndims(a), collect(Int64, size(a)))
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

function pinned_float64(id::UInt64)
    last_info[] = nothing
    a = state.registry[id]
    eltype(a) === Float64 || throw(ArgumentError("pin $id is not Float64"))
    return a
end

# R's NA_real_ is a NaN whose low word is 1954.
isna(x::Float64) = isnan(x) && reinterpret(UInt64, x) % UInt32 == 0x000007a2

# R's min or max: NA if any element is NA; otherwise NaN if any is NaN;
# otherwise the first element that is strictly better than all before it,
# so that of 0.0 and -0.0 the first wins. R answers for empty arrays.
function r_extreme(a, better)
    s = 0.0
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
    return s
end

pinned_minimum(id::UInt64) = r_extreme(pinned_float64(id), <)
pinned_maximum(id::UInt64) = r_extreme(pinned_float64(id), >)

"The text of an exception, as R shows a refusal; it starts with the type's name."
error_text(e) = sprint(showerror, e)

end # module
