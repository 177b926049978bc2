# The Julia side of the R package tarvex: pins arrays so that R can view
# their memory in place, and computes reductions over pinned Float64 arrays.
# tarvex_setup() loads this file into Main through JuliaCall; it can also be
# loaded with include() before binding.
module TarvexSupport

"What R reads, field by field, after a pin."
struct PinInfo
    id::UInt64
    ptr::Ptr{Cvoid}
    nbytes::Int64
    eltype_code::Int64
    ndims::Int64
    dims::Vector{Int64}
end

# The only references that keep pinned arrays alive, by pin id.
const registry = Dict{UInt64,AbstractArray}()
# Odd ids above 2^63.
const next_id = Ref{UInt64}(0x8000000000000001)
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

function pin(a::AbstractArray)
    last_info[] = nothing
    contiguous(a) || throw(ArgumentError(
        "TarvexSupport.pin: the elements are not contiguous in column-major order"))
    id = next_id[]
    next_id[] += 2
    registry[id] = a
    info = PinInfo(id, Ptr{Cvoid}(pointer(a)), Int64(sizeof(a)), eltype_code(eltype(a)),
                   ndims(a), collect(Int64, size(a)))
    last_info[] = info
    return info
end

"Ends a pin; returns the bytes it held. An unknown id throws a KeyError."
function unpin(id::UInt64)
    last_info[] = nothing
    return Int64(sizeof(pop!(registry, id)))
end

function pinned_float64(id::UInt64)
    last_info[] = nothing
    a = registry[id]
    eltype(a) === Float64 || throw(ArgumentError("TarvexSupport: pin $id is not Float64"))
    return a
end

pinned_sum(id::UInt64) = Float64(sum(pinned_float64(id)))
pinned_minimum(id::UInt64) = Float64(minimum(pinned_float64(id)))
pinned_maximum(id::UInt64) = Float64(maximum(pinned_float64(id)))

end # module
