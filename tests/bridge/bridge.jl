# The Julia side of tarvex's test bridge (bridge.c): references made as the
# R-Julia bridge makes them, arrays made from R's values, and Julia's view
# of them read back into R. Test code only.
module TarvexTestBridge

import Dates

# The bridge's registry of references: Refs by the address of the R
# external pointer that holds their box. It is RCall's own when an RCall
# module is present, as under JuliaCall.
const own_registry = Dict{Ptr{Cvoid},Any}()
registry() = isdefined(Main, :RCall) ? Main.RCall.jtypExtPtrs : own_registry

const pending = Ref{Any}(nothing)
const last_error = Ref{String}("")

"Runs Julia code in Main: \"OK\\n\" and the value's text, or \"ERROR\\n\" and Julia's reason."
function run(p::UInt64)
    try
        return "OK\n" * string(include_string(Main, unsafe_string(Ptr{UInt8}(p))))
    catch e
        return "ERROR\n" * sprint(showerror, e)
    end
end

"Boxes the value of Julia code in a Ref; returns the box's address, or 0."
function newref(p::UInt64)
    try
        r = Ref{Any}(nothing)
        r = Ref(include_string(Main, unsafe_string(Ptr{UInt8}(p))))
        pending[] = r
        return UInt64(UInt(pointer_from_objref(r)))
    catch e
        last_error[] = sprint(showerror, e)
        return UInt64(0)
    end
end

function register(s::UInt64)
    d = registry()
    d[keytype(d)(s)] = pending[]
    pending[] = nothing
    return UInt64(0)
end

function release(s::UInt64)
    d = registry()
    delete!(d, keytype(d)(s))
    return UInt64(0)
end

"The object in the box at an address."
deref(box::UInt) = unsafe_pointer_to_objref(Ptr{Cvoid}(box))[]

# Element types by the names the tests use.
const types = Dict{String,Type}(
    "Float64" => Float64, "Int32" => Int32, "Float32" => Float32, "Int64" => Int64,
    "ComplexF64" => ComplexF64, "UInt8" => UInt8, "Bool" => Bool, "Int8" => Int8,
    "Int16" => Int16, "UInt16" => UInt16, "UInt32" => UInt32, "ComplexF32" => ComplexF32,
    "Float16" => Float16, "UInt64" => UInt64, "String" => String)
# Dates, made from and read back as their Int64 instants (Dates.value).
for T in (Dates.Date, Dates.DateTime, Dates.Time)
    types[string(nameof(T))] = T
end
for T in (Float64, Float32, Int64, Int32, Int16, Int8, UInt16, UInt32, UInt8, Bool,
          ComplexF64, ComplexF32, String, Dates.Date, Dates.DateTime, Dates.Time)
    name = T === ComplexF64 ? "ComplexF64" : T === ComplexF32 ? "ComplexF32" : string(nameof(T))
    types["Union{Missing, $name}"] = Union{Missing,T}
end

# R's NA_real_: a NaN whose low word is 1954.
isna(x::Float64) = isnan(x) && reinterpret(UInt64, x) % UInt32 == 0x000007a2

# An R double (or complex) value as an element of type T, as Julia code
# converting from R would: integers truncate and wrap; NA is typemin(Int32).
from_r(::Type{T}, z::ComplexF64) where {T<:Complex} = T(z)
from_r(::Type{T}, z::ComplexF64) where {T<:AbstractFloat} = T(real(z))
from_r(::Type{Bool}, z::ComplexF64) = real(z) != 0
from_r(::Type{Int32}, z::ComplexF64) = isna(real(z)) ? typemin(Int32) : unsafe_trunc(Int64, real(z)) % Int32
from_r(::Type{T}, z::ComplexF64) where {T<:Integer} = unsafe_trunc(Int64, real(z)) % T
from_r(::Type{String}, z::ComplexF64) = string(real(z))
from_r(::Type{Union{Missing,T}}, z::ComplexF64) where {T} = isna(real(z)) ? missing : from_r(T, z)
from_r(::Type{Dates.Date}, z::ComplexF64) = Dates.Date(Dates.UTD(unsafe_trunc(Int64, real(z))))
from_r(::Type{Dates.DateTime}, z::ComplexF64) =
    Dates.DateTime(Dates.UTM(unsafe_trunc(Int64, real(z))))
from_r(::Type{Dates.Time}, z::ComplexF64) = Dates.Time(Dates.Nanosecond(unsafe_trunc(Int64, real(z))))

# n R values (double, or complex when iscomplex) at address p.
function values_at(p::UInt, n::Int, iscomplex::Bool)
    iscomplex ? copy(unsafe_wrap(Array, Ptr{ComplexF64}(p), n)) :
                ComplexF64.(unsafe_wrap(Array, Ptr{Float64}(p), n))
end

# Zeros, committed by the system only where they are written (calloc), so
# that a test of a long vector touches only what it reads. Such an array
# cannot change size (its memory is not Julia's): only for long ones.
function zeros_lazily(::Type{T}, dims::Tuple) where {T}
    n = prod(dims)
    p = Libc.calloc(max(n, 1), sizeof(T))
    p == C_NULL && throw(OutOfMemoryError())
    return unsafe_wrap(Array, Ptr{T}(p), dims; own = true)
end

"An array of the named type and dims holding R's values, recycled."
function make(type::String, dims::Tuple, p::UInt, n::Int, iscomplex::Bool)
    T = types[type]
    v = values_at(p, n, iscomplex)
    isbitstype(T) && prod(dims) > 2^24 && all(x -> x === zero(x), v) && return zeros_lazily(T, dims)
    return fill_from(Array{T}(undef, dims), v)
end

function fill_from(a::Array{T}, v::Vector{ComplexF64}) where {T}
    n = length(v)
    for i in eachindex(a)
        a[i] = from_r(T, n == 0 ? 0.0im : v[mod1(i, n)])
    end
    return a
end

# The R type Julia's elements are read back as, and the conversion.
rtype(::Type{<:Union{Float64,Float32,Int64,UInt32,UInt64,Float16}}) = ("double", Float64)
rtype(::Type{<:Union{Int32,Int8,Int16,UInt16}}) = ("integer", Int32)
rtype(::Type{Bool}) = ("logical", Int32)
rtype(::Type{UInt8}) = ("raw", UInt8)
rtype(::Type{<:Complex}) = ("complex", ComplexF64)
rtype(::Type{Union{Missing,T}}) where {T} = rtype(T)
rtype(::Type{<:Union{Dates.Date,Dates.DateTime,Dates.Time}}) = ("double", Float64)

# R's NA of each type the elements are read back as.
na(::Type{Float64}) = reinterpret(Float64, 0x7ff00000000007a2)
na(::Type{Int32}) = typemin(Int32)
na(::Type{ComplexF64}) = complex(na(Float64), na(Float64))
to_r(R, x) = R(x)
to_r(R, ::Missing) = na(R)
to_r(R, x::Union{Dates.Date,Dates.DateTime,Dates.Time}) = R(Dates.value(x))

"The R type and length the elements of the array at box read back as."
function describe(box::UInt)
    a = deref(box)
    return string(rtype(eltype(a))[1], " ", length(a))
end

"Copies the elements of the array at box, in Julia's order, to R's memory at p."
copy_to_r(box::UInt, p::UInt) = copy_to(deref(box), p)

function copy_to(a::AbstractArray{T}, p::UInt) where {T}
    R = rtype(T)[2]
    for (k, x) in enumerate(a)
        unsafe_store!(Ptr{R}(p), to_r(R, x), k)
    end
    return 0
end

"A table type of the tests' own: its properties are its columns, as a DataFrame's are."
struct TestTable
    names::Vector{Symbol}
    columns::Vector{Any}
end
Base.propertynames(t::TestTable, private::Bool = false) = getfield(t, :names)
Base.getproperty(t::TestTable, s::Symbol) =
    getfield(t, :columns)[findfirst(isequal(s), getfield(t, :names))]

# push!(t, row) as a DataFrame does it: onto each column in turn; when a
# column refuses, the columns already grown shrink back, and the error
# goes on.
function Base.push!(t::TestTable, row)
    cols = getfield(t, :columns)
    for j in eachindex(cols)
        try
            push!(cols[j], row[j])
        catch
            for k in 1:j-1
                resize!(cols[k], length(cols[k]) - 1)
            end
            rethrow()
        end
    end
    return t
end

"push! of a copy of the first row onto the table at box: Julia's refusal, or \"\"."
function push_row(box::UInt)
    t = deref(box)
    try
        push!(t, [c[1] for c in getfield(t, :columns)])
        return ""
    catch e
        return sprint(showerror, e)
    end
end

"Julia code writing element i (linear, 1-based) of the array at box."
function write(box::UInt, i::Int, p::UInt, iscomplex::Bool)
    a = deref(box)
    a[i] = from_r(eltype(a), values_at(p, 1, iscomplex)[1])
    return 0
end

# What Julia code does to the size of a Vector, by the names the tests use.
const vector_ops = Dict{String,Function}(
    "push!" => v -> push!(v, v[1]), "append!" => v -> append!(v, v[1:2]),
    "prepend!" => v -> prepend!(v, v[1:2]), "insert!" => v -> insert!(v, 2, v[1]),
    "pushfirst!" => v -> pushfirst!(v, v[1]), "resize! up" => v -> resize!(v, 2 * length(v)),
    "resize! down" => v -> resize!(v, 2), "sizehint! up" => v -> sizehint!(v, 4 * length(v)),
    "sizehint! down" => v -> sizehint!(v, 0), "deleteat!" => v -> deleteat!(v, 1),
    "splice!" => v -> splice!(v, 1:2, v[1:3]), "empty!" => v -> empty!(v),
    "pop!" => v -> pop!(v), "popfirst!" => v -> popfirst!(v),
    "filter!" => v -> (y = v[2]; filter!(x -> !isequal(x, y), v)), "unique!" => v -> unique!(v),
    "String(v)" => v -> String(v),
    "allow_resize!" => v -> Main.TarvexSupport.allow_resize!(v))

"Changes the Vector at box by the named operation: Julia's refusal, or \"\"."
function change(box::UInt, op::String)
    try
        vector_ops[op](deref(box))
        return ""
    catch e
        return sprint(showerror, e)
    end
end

"Collects, then fills what Julia freed with arrays of a pattern, kept until the next call."
const scribbles = Any[]
function scribble()
    empty!(scribbles)
    GC.gc()
    for j in 0:110                  # from 16 KiB, arrays have a block of their own
        push!(scribbles, fill(0xa5, round(Int, 16384 * 1.03^j)))
    end
    return nothing
end

end
