# The Julia side of the R package tarvex: pins arrays so that R can view
# their memory in place, gives Julia arrays over R vectors' memory, and
# computes min and max of pinned Float64 and Float32 arrays by R's rules.
# Runs on Julia 1.5 and later.
#
# R calls each function with one UInt64: a pin or share id, or the address
# of a struct in R's memory (PinCall, ShareCall, FrameCall, StringsCall,
# TableCall, LayoutCall below) that the function reads and answers into, so
# that no Julia value waits unrooted between two calls. tarvex compares these structs' sizes and offsets, and
# the element type codes, with its own at every bind (layout()).
#
# tarvex_setup() loads this file into Main; it can also be loaded with
# include() before binding.

# The pin registry, the id counter and the share registry live in modules
# of their own, made once per Julia session: loading this file again
# redefines TarvexSupport but keeps every live pin and share, and ids never
# repeat.
isdefined(Main, :TarvexSupportState) || Core.eval(Main, :(module TarvexSupportState
    # The only references that keep pinned arrays alive, by pin id:
    # (the object pinned, what keeps its memory from moving, bytes, the
    # address of its first element and its size when pinned).
    const registry = Dict{UInt64,Any}()
    # Odd ids above 2^63.
    const next_id = Ref{UInt64}(0x8000000000000001)
    # The sizes and strides of the last pin, read by R right after it.
    const layout = Int64[]
    # Grows at every load of this file, so that tarvex resolves the new
    # module's functions before it calls any.
    const generation = Ref{Int64}(0)
end))

# The Vectors whose shared flag tarvex set (Julia 1.5 to 1.10), kept
# across loads of this file like the registry.
isdefined(Main, :TarvexResizeState) || Core.eval(Main, :(module TarvexResizeState
    # objectid => WeakRef of the Vector
    const marks = Dict{UInt,WeakRef}()
    # The size of marks after its last sweep of collected Vectors.
    const swept = Ref{Int}(64)
end))

isdefined(Main, :TarvexShareState) || Core.eval(Main, :(module TarvexShareState
    # Boxes R holds, by share id: a handle of tarvex's, or until JuliaCall
    # has its own reference.
    const roots = Dict{UInt64,Any}()
    # The same boxes by their addresses, to recognise tarvex's handles.
    const boxes = Dict{UInt64,Any}()
    # The shared arrays and the names they were bound to, for R's listing:
    # a name, or a shared table's name and the column.
    const arrays = Dict{UInt64,WeakRef}()
    const names = Dict{UInt64,Union{Symbol,Tuple{Symbol,Symbol}}}()
    const next_id = Ref{UInt64}(1)
end))

module TarvexSupport

import Dates

const state = Main.TarvexSupportState
const resize_state = Main.TarvexResizeState
const shares = Main.TarvexShareState

# ---- What R and Julia exchange --------------------------------------------

"pin: R fills box, extptr and integer64; pin answers the rest."
struct PinCall
    box::UInt64         # address of the Ref box that holds the object
    extptr::UInt64      # R's external pointer to the box (the bridge's registry key); 0: tarvex's handle
    integer64::Int64    # 1: Int64 elements are to be read as bit64's integer64
    id::UInt64
    data::UInt64        # address of the first element
    nbytes::Int64       # bytes of the array the pin keeps alive
    eltype::Int64
    ndims::Int64
    layout::UInt64      # address of ndims sizes, then ndims strides (in elements)
    tags::UInt64        # Union{Missing, T}: address of one type tag per element; else 0
    missing_tag::Int64  # the tag of missing
    missing::UInt64     # an array of Union{Missing, String}: the address of missing; else 0
end

"share: R fills all but id and box."
struct ShareCall
    data::UInt64        # R's memory; 0 for an empty vector
    pin::UInt64         # a pin whose object is shared instead, or 0
    eltype::Int64
    ndims::Int64
    dims::UInt64        # address of ndims Int64 sizes
    name::UInt64        # address of a NUL-terminated name to bind in Main, or 0
    done::UInt64        # address of R's word to set once no Julia object reaches its memory
    signal::UInt64      # address of R's word to set after any done
    id::UInt64
    box::UInt64         # address of a Ref box holding the shared object, until unroot
end

"frame: R fills box and extptr (the table), and taken before frame_done; frame_of answers the rest."
struct FrameCall
    box::UInt64
    extptr::UInt64
    taken::Int64        # for frame_done: the frame's pins R holds, the first ones in column order
    others::Int64       # a column R has no type for: 0 refuses the table, 1 copies string(x), 2 leaves it out
    ncol::Int64
    nrow::Int64
    names::UInt64       # ncol NUL-terminated UTF-8 names, one after another
    columns::UInt64     # ncol FrameColumns
end

"""
A column of a frame, as frame_of answers it: a pin of the column (kind 1),
its strings copied (kind 2), or a pin of Julia's copy of it (kind 3).
"""
struct FrameColumn
    kind::Int64
    # kinds 1 and 3: as pin answers in a PinCall
    id::UInt64
    data::UInt64
    nbytes::Int64
    eltype::Int64
    ndims::Int64
    layout::UInt64
    tags::UInt64
    missing_tag::Int64
    missing::UInt64
    # kind 2: the strings, one after another
    bytes::UInt64       # their UTF-8 bytes
    ends::UInt64        # nrow Int64: where each string ends in bytes
    missings::UInt64    # nrow UInt8: 1 for missing
end

"unpin_all: R fills ids, step and count; unpin_all answers done."
struct UnpinCall
    ids::UInt64         # address of the first pin id
    step::Int64         # bytes from one id to the next
    count::Int64
    done::Int64         # how many have ended, in order, so far
end

"share_table: R fills all but id and box, which share_table answers."
struct TableCall
    ncol::Int64
    nrow::Int64
    names::UInt64       # ncol NUL-terminated UTF-8 names, one after another
    ids::UInt64         # ncol UInt64: the share of a column, or 0 for strings
    bytes::UInt64       # the strings of every string column, one column after another
    ends::UInt64        # nrow Int64 per string column: where each string ends in bytes
    missings::UInt64    # nrow UInt8 per string column: 1 for NA
    name::UInt64        # NUL-terminated name to bind in Main, or 0
    id::UInt64          # the table's share id, for unroot
    box::UInt64         # address of a Ref box holding the table, until unroot
end

"layout: two answers per name, and where the load generation is."
struct LayoutCall
    names::UInt64
    count::Int64
    answers::UInt64
    generation::UInt64
end

const structs = Dict{String,DataType}("PinCall" => PinCall, "ShareCall" => ShareCall,
                                      "LayoutCall" => LayoutCall, "FrameCall" => FrameCall,
                                      "FrameColumn" => FrameColumn, "UnpinCall" => UnpinCall,
                                      "TableCall" => TableCall)

# The element types R can hold: the names and codes tarvex knows them by.
const eltype_table = [("Float64", Float64, 1), ("Int32", Int32, 2), ("Float32", Float32, 3),
    ("Int64", Int64, 4), ("ComplexF64", ComplexF64, 5), ("UInt8", UInt8, 6), ("Bool", Bool, 7),
    ("Int8", Int8, 8), ("Int16", Int16, 9), ("UInt16", UInt16, 10), ("UInt32", UInt32, 11),
    ("ComplexF32", ComplexF32, 12), ("String", String, 13), ("Date", Dates.Date, 14),
    ("DateTime", Dates.DateTime, 15), ("Time", Dates.Time, 16)]
const eltype_codes = Dict{Type,Int64}(T => code for (name, T, code) in eltype_table)
# The same as methods, a constant once compiled for the type (0: none).
eltype_code(::Type) = Int64(0)
for (name, T, code) in eltype_table
    @eval eltype_code(::Type{$T}) = Int64($code)
end
const eltype_names = Dict{String,Type}(name => T for (name, T, code) in eltype_table)

# Views of strings read Julia's own objects: an Array of String holds the
# address of each element's String (0 for #undef), and a String is a
# length word followed by its bytes. These measure it on a String made
# here: the offset of the bytes from the String's address and that of the
# length word, or -1 and -1 when the String is not laid out so.
value_address(x) = UInt(ccall(:jl_value_ptr, Ptr{Cvoid}, (Any,), x))
function string_layout()
    s = String(UInt8[0x74, 0x61, 0x72, 0x76, 0x65, 0x78])
    GC.@preserve s begin
        obj = value_address(s)
        data = Int64(UInt(pointer(s)) - obj)
        length_word = unsafe_load(Ptr{UInt}(obj)) == sizeof(s) ? Int64(0) : Int64(-1)
        v = String[s]
        slot = unsafe_load(Ptr{UInt}(pointer(v))) == obj
        return slot && length_word == 0 ? (data, length_word) : (Int64(-1), Int64(-1))
    end
end

# 1 when a missing element of an Array of Union{Missing, String} holds the
# address of missing, which pin answers.
function missing_is_boxed()
    v = Union{Missing,String}[missing, "x"]
    GC.@preserve v (unsafe_load(Ptr{UInt}(pointer(v))) == value_address(missing))
end

# What R reads at the data of arrays whose elements it computes: a
# BitArray's UInt64 chunks, and a range's parameters.
struct IntRange
    first::Int64
    step::Int64
end
struct Float64Range         # a StepRangeLen of twice-precision ref and step
    ref_hi::Float64
    ref_lo::Float64
    step_hi::Float64
    step_lo::Float64
    offset::Int64
end
struct Float64LinRange
    start::Float64
    stop::Float64
    lendiv::Int64
end
# A categorical array's reference codes and what R makes of them: R's
# code (or NA) of each pool entry from the first, and the levels.
struct Levels
    refs::UInt64        # the reference codes, one after another
    first::Int64        # the pool's first index
    length::Int64       # the pool's length
    codes::UInt64       # length Int32: R's code of each pool entry, or R's NA
    count::Int64        # the levels
    ordered::Int64      # 1: an ordered factor
    bytes::UInt64       # the levels' UTF-8 bytes, one after another
    ends::UInt64        # count Int64: where each level ends in bytes
end
const ref_types = [UInt8, UInt16, UInt32, UInt64, Int8, Int16, Int32, Int64]
const computed_table = Dict{String,Tuple{Int64,Int64}}("BitArray" => (17, sizeof(UInt64)),
    "Int64 range" => (18, sizeof(IntRange)), "Int32 range" => (19, sizeof(IntRange)),
    "Float64 range" => (20, sizeof(Float64Range)),
    "Float64 LinRange" => (21, sizeof(Float64LinRange)),
    ("pooled $R" => (Int64(21 + k), sizeof(Levels)) for (k, R) in enumerate(ref_types))...)

store!(addr::UInt64, ::Type{T}, field::Symbol, value) where {T} =
    unsafe_store!(Ptr{fieldtype(T, field)}(addr + fieldoffset(T, Base.fieldindex(T, field))), value)

address(x) = UInt64(UInt(pointer_from_objref(x)))

# The version of the contract with tarvex (src/layout.h): its structs,
# fields, element type codes and functions. A change to any of them comes
# with a new version, here, in tarvex and in its stand-in.
const contract_version = 1

# The contract's version and 0 ("contract"); a struct's size and 0; a
# field's offset and size ("PinCall.box"); an element type's code and the
# size of an array's element ("Float64"); Julia's own layouts that views of
# strings read ("String.data", "String.missing"); -1 and -1 for what is
# unknown.
function describe(name::String)
    name == "contract" && return (Int64(contract_version), Int64(0))
    name == "String.data" && return string_layout()
    name == "String.missing" && return (Int64(missing_is_boxed()), Int64(0))
    if haskey(structs, name)
        return (Int64(sizeof(structs[name])), Int64(0))
    elseif occursin('.', name)
        s, f = split(name, '.'; limit = 2)
        T = get(structs, s, nothing)
        k = T === nothing ? nothing : findfirst(==(Symbol(f)), fieldnames(T))
        k === nothing && return (Int64(-1), Int64(-1))
        return (Int64(fieldoffset(T, k)), Int64(sizeof(fieldtype(T, k))))
    end
    haskey(computed_table, name) && return computed_table[name]
    T = get(eltype_names, name, nothing)
    T === nothing && return (Int64(-1), Int64(-1))
    return (eltype_codes[T], Int64(Base.elsize(Vector{T})))
end

"Answers R's layout questions at the address (a LayoutCall)."
function layout(addr::UInt64)
    call = unsafe_load(Ptr{LayoutCall}(addr))
    p = Ptr{UInt8}(call.names)
    for k in 1:call.count
        name = unsafe_string(p)
        p += sizeof(name) + 1
        a, b = describe(name)
        unsafe_store!(Ptr{Int64}(call.answers), a, 2k - 1)
        unsafe_store!(Ptr{Int64}(call.answers), b, 2k)
    end
    store!(addr, LayoutCall, :generation, UInt64(UInt(Base.unsafe_convert(Ptr{Int64}, state.generation))))
    header_result[] = header_check()    # what a pin relies on, tried on this Julia
    return Int64(0)
end

"The text of an exception, as R shows a refusal; it starts with the type's name."
error_text(e) = sprint(showerror, e)

# ---- References -------------------------------------------------------------

# The R bridge's registry of the Refs behind its references, by the
# address of R's external pointer (RCall's, under JuliaCall), or nothing.
# Once found it is kept (looking for it takes longer than a pin), and looked
# for again when it does not hold a reference: a module named RCall that
# Main binds anew has a registry of its own.
const found_registry = Ref{Any}(nothing)
function bridge_registry(again::Bool = false)
    r = found_registry[]
    r === nothing || again || return r
    r = find_bridge_registry()
    found_registry[] = r
    return r
end

function find_bridge_registry()
    for (id, m) in Base.loaded_modules
        id.name == "RCall" && return registry_of(m)
    end
    isdefined(Main, :RCall) && Main.RCall isa Module && return registry_of(Main.RCall)
    return nothing
end

function registry_of(m::Module)
    isdefined(m, :JULIA_TYPES_EXT_PTRS) && return m.JULIA_TYPES_EXT_PTRS
    isdefined(m, :jtypExtPtrs) && return m.jtypExtPtrs
    throw(ArgumentError("the R bridge's RCall has no registry of references that tarvex knows; " *
                        "use an RCall that has JULIA_TYPES_EXT_PTRS or jtypExtPtrs"))
end

# The object a reference holds. tarvex's own handles are looked up in the
# share registry; the bridge's in its registry, when it has one, so that
# an address that is no live reference is refused, never followed.
# Without a registry (a Julia started by other means) the box is trusted.
function referenced(box::UInt64, extptr::UInt64)
    if extptr == 0
        r = get(shares.boxes, box, nothing)
        r === nothing && throw(ArgumentError("this handle from tarvex_share() is no longer " *
                                             "live; share the R vector again"))
    else
        registry = bridge_registry()
        r = registry === nothing ? unsafe_pointer_to_objref(Ptr{Cvoid}(box)) :
            registered(registry, box, extptr)
        if r === nothing
            registry = bridge_registry(true)
            r = registry === nothing ? unsafe_pointer_to_objref(Ptr{Cvoid}(box)) :
                registered(registry, box, extptr)
        end
        r === nothing && throw(ArgumentError(
            "this external pointer is not a live reference made by the R bridge; get the " *
            "object from Julia again, with julia_eval(code, need_return = \"Julia\")"))
    end
    return r isa Base.RefValue ? r[] : r
end

# The Ref the bridge's registry holds for R's external pointer at extptr,
# if its box is at box, else nothing; compiled for the registry's own type.
function registered(registry::AbstractDict{K}, box::UInt64, extptr::UInt64) where {K}
    r = get(registry, convert(K, Ptr{Cvoid}(extptr)), nothing)
    return r === nothing || address(r) != box ? nothing : r
end

# ---- Pins --------------------------------------------------------------------

# The array whose memory a pin keeps alive: a wrapper keeps its parent.
function storage(a::AbstractArray)
    p = parent(a)
    return p === a ? a : storage(p)
end

# The arrays whose memory a view can take: a Julia Array, and from 1.11 a
# Memory.
const Root = isdefined(Base, :Memory) ? Union{Array,Base.Memory} : Array

nbytes(a::Root) = Int64(length(a) * Base.elsize(a))

# What keeps a pinned array's memory where it is.
@static if VERSION >= v"1.11.0-"
    # From 1.11 an Array that grows or shrinks gets a new Memory, or moves
    # its elements within the one it has, and the Memory it had stays valid
    # while it is rooted; the view then keeps showing the old one (Julia
    # v1.11.0, base/array.jl: _growend_internal! and _growbeg_internal!
    # copy into array_new_memory and setfield!(a, :ref, ...); sizehint!
    # with shrink = true does the same; resize! and the deletions only move
    # elements and the ref). A Memory whose bytes a String owns (take! of
    # an IOBuffer, read of a file) is kept with that String, which
    # String(v) takes away (src/genericmemory.c of v1.11.0,
    # jl_genericmemory_to_string, clears the Memory's owner word and
    # returns the String): a Memory with data out of line keeps its owner
    # in the word after its pointer (julia.h, jl_genericmemory_t).
    function keeper(a::Root)
        header_checked() === nothing || throw(ArgumentError(
            "on Julia $(VERSION) tarvex cannot tell what keeps an array's memory " *
            "($(header_checked())): tarvex views no array on this Julia"))
        mem = a isa Array ? getfield(getfield(a, :ref), :mem) : a
        return memory_owner(mem)
    end
    function memory_owner(mem)
        obj = pointer_from_objref(mem)
        UInt(pointer(mem)) == UInt(obj) + 16 && return mem
        owner = unsafe_load(Ptr{Ptr{Cvoid}}(obj + 16))
        return owner == C_NULL || owner == obj ? mem : (mem, unsafe_pointer_to_objref(owner))
    end

    # jl_genericmemory_t in julia.h of v1.11.0: the length, the data
    # pointer, then (64-bit) the elements inline or the owner's reference;
    # the type tags of an isbits-union Memory follow its elements
    # (jl_genericmemory_typetagdata in src/genericmemory.c of v1.11.0).
    # header_check() tries both on the running Julia before any pin:
    # nothing when all is as read, else what differs.
    function header_check()
        m = Memory{Float64}(undef, 4)
        obj = pointer_from_objref(m)
        unsafe_load(Ptr{UInt}(obj)) == 4 && unsafe_load(Ptr{UInt}(obj + 8)) == UInt(pointer(m)) ||
            return "a Memory's length and data pointer are not its first two words"
        UInt(pointer(m)) == UInt(obj) + 16 || return "a small Memory's elements are not inline"
        s = String(fill(0x61, 4096))
        sm = ccall(:jl_string_to_genericmemory, Ref{Memory{UInt8}}, (Any,), s)
        pointer(sm) == pointer(s) && memory_owner(sm) isa Tuple && memory_owner(sm)[2] === s ||
            return "a Memory over a String's bytes does not name the String as its owner"
        u = Vector{Union{Missing,Int8}}(undef, 4)
        u .= (Int8(1), missing, Int8(2), missing)
        popfirst!(u)                            # the Array starts one element in
        tags = Ptr{UInt8}(type_tags(u))
        want = [findfirst(t -> x isa t, Base.uniontypes(eltype(u))) - 1 for x in u]
        [unsafe_load(tags, k) for k in 1:3] == want || return "the type tags are not after the elements"
        return nothing
    end
else
    # Up to 1.10 a Vector that grows or shrinks can move its memory and free
    # the old block. Julia refuses to resize a Vector whose shared flag is
    # set ("cannot resize array with shared data"); reshape sets it, but not
    # for isbits-union element types (Union{Missing, T}), where it returns a
    # ReshapedArray, so the flag is set here, in the array's own header, for
    # every pinned Vector. A Vector over another array's memory (vec,
    # reshape, read; flag set, how 3) can still grow: it then gets memory of
    # its own, and the pin keeps the array that owns the old block, which
    # the view keeps showing. From 1.6 sizehint! can shrink a Vector with
    # room to spare even when the flag is set, so such a Vector is trimmed
    # first, while nothing else shares its memory, and refused when
    # something does.
    function keeper(a::Vector)
        header_checked() === nothing || throw(ArgumentError(
            "on Julia $(VERSION) tarvex cannot keep a Vector from moving its memory " *
            "($(header_checked())): view a copy that cannot change size instead, " *
            "such as reshape(copy(v), :, 1)"))
        max = maxsize(a)
        spare = max - length(a) - array_offset(a)
        if spare > 0 && spare >= max ÷ 8 && array_how(a) in (1, 2)
            array_shared(a) && !marked_by_tarvex(a) && throw(ArgumentError(
                "a Vector with room to spare that shares its memory with another array can " *
                "still move it; view a copy instead (v = copy(v))"))
            array_shared(a) || sizehint!(a, length(a))
        end
        array_shared(a) || mark_shared!(a)
        return array_how(a) == 3 ? ccall(:jl_array_data_owner, Any, (Any,), a) : nothing
    end
    keeper(a::Array) = nothing

    # jl_array_t and its flags word, the same in julia.h of v1.6.0, v1.7.0,
    # v1.8.0, v1.9.0 and v1.10.0 (and in 1.5): data pointer at byte 0,
    # length at 8, the flags word (jl_array_flags_t: how in bits 0-1, ndims
    # in 2-10, pooled 11, ptrarray 12, hasptr 13, isshared 14, isaligned 15)
    # at 16, elsize at 18, offset at 20, nrows at 24, maxsize at 32.
    # header_check() tries every word read or written here on the running
    # Julia before any Vector is pinned.
    header_address(a::Array) = pointer_from_objref(a)
    array_flags(a::Array) = unsafe_load(Ptr{UInt16}(header_address(a) + 16))
    array_offset(a::Array) = Int(unsafe_load(Ptr{UInt32}(header_address(a) + 20)))
    maxsize(a::Vector) = ccall(:jl_array_size, Int, (Any, UInt), a, 1)
    array_how(a::Array) = Int(array_flags(a) & 0x0003)
    array_shared(a::Array) = array_flags(a) & 0x4000 != 0
    function set_shared!(a::Array, on::Bool)
        f = array_flags(a)
        unsafe_store!(Ptr{UInt16}(header_address(a) + 16), on ? f | 0x4000 : f & ~0x4000)
        return a
    end

    # The Vectors whose shared flag tarvex set (it was clear at their first
    # pin), by objectid; an entry whose array was collected is dropped when
    # the table has doubled since the last sweep.
    function mark_shared!(a::Vector)
        set_shared!(a, true)
        marks = resize_state.marks
        if length(marks) >= 2 * resize_state.swept[]
            filter!(kv -> kv[2].value !== nothing, marks)
            resize_state.swept[] = max(length(marks), 64)
        end
        marks[objectid(a)] = WeakRef(a)
        return a
    end
    function marked_by_tarvex(a::Vector)
        w = get(resize_state.marks, objectid(a), nothing)
        return w !== nothing && w.value === a
    end

    # What Julia does with the words above, tried on arrays of its own:
    # nothing when all is as read, else what differs.
    function header_check()
        a = zeros(4)
        UInt(unsafe_load(Ptr{Ptr{Cvoid}}(header_address(a)))) == UInt(pointer(a)) ||
            return "the data pointer is not the header's first word"
        unsafe_load(Ptr{UInt}(header_address(a) + 8)) == 4 || return "the length is not at byte 8"
        f = array_flags(a)
        f & 0x4000 == 0 && f & 0x07fc == 0x0004 || return "a new Vector's flags read $(repr(f))"
        b = reshape(a, 2, 2)                  # Julia marks both shared
        array_flags(a) == f | 0x4000 || return "reshape did not set the shared bit"
        array_how(b) == 3 && ccall(:jl_array_data_owner, Any, (Any,), b) === a ||
            return "a reshaped array does not read as owned by its parent"
        c = collect(1:16)
        first_address = UInt(pointer(c))
        popfirst!(c)                          # Julia moves the start or the elements
        array_offset(c) * 8 == UInt(pointer(c)) - first_address ||
            return "the offset is not at byte 20"
        for u in (Union{Missing,Int8}[1, missing], [1.0, 2.0])
            set_shared!(u, true)
            refused = try
                push!(u, u[1])
                false
            catch e
                e isa ErrorException && occursin("shared data", e.msg)
            end
            refused || return "setting the shared bit did not stop push!"
            set_shared!(u, false)
            push!(u, u[1])
            length(u) == 3 || return "clearing the shared bit did not allow push!"
        end
        return nothing
    end
end

# What header_check() found on the running Julia, found once per load.
const header_result = Ref{Any}(false)
header_checked() = header_result[] === false ? (header_result[] = header_check()) : header_result[]

# Whether every element, at its stride, lies within the memory of root.
function inside(a::AbstractArray, ptr::Ptr, st::Vector{Int64}, root::Root)
    isempty(a) && return true
    low = high = 0
    for (n, s) in zip(size(a), st)
        span = (n - 1) * s
        span < 0 ? (low += span) : (high += span)
    end
    first = UInt(ptr) + low * Base.elsize(a)
    last = UInt(ptr) + (high + 1) * Base.elsize(a)
    return first >= UInt(pointer(root)) && last <= UInt(pointer(root)) + nbytes(root)
end

function first_element(a::AbstractArray)
    try
        return pointer(a)
    catch
        throw(ArgumentError("the elements of $(with_article(typeof(a))) do not lie at fixed " *
                            "strides; " * copy_advice(a)))
    end
end

# The strides of a, in elements; refused for an array without them (a
# SubArray through an index vector has the method, which throws).
function fixed_strides(a::AbstractArray)
    st = applicable(strides, a) ? try
        strides(a)
    catch
        nothing
    end : nothing
    st === nothing && throw(ArgumentError(
        "the elements of $(with_article(typeof(a))) do not lie at fixed strides; " *
        copy_advice(a)))
    return collect(Int64, st)
end

# What to do with an array whose elements tarvex cannot view in place:
# Julia's own copy of it.
function copy_advice(a::AbstractArray)
    a isa AbstractRange && return "collect(r) of it gives a Vector that tarvex can view"
    a isa SubArray && return "copy(view(A, idx)) of it gives an Array that tarvex can view"
    return "collect(A) of it gives an Array that tarvex can view"
end

# What to do with elements of a type tarvex cannot view: a conversion.
function eltype_advice(U)
    T = nonmissingtype(U)
    T <: Union{AbstractString,Symbol,AbstractChar} &&
        return "string.(A) of it gives Strings, which tarvex views"
    T <: Real && return U === T ? "Float64.(A) of it gives an array that tarvex can view" :
        "convert(Array{Union{Missing, Float64}}, A) of it gives an array that tarvex can view"
    return "convert it in Julia to numbers or to strings (string.(A)) first"
end

# Union{Missing, T}: T and the type tag of missing (its place in
# Base.uniontypes, from 0), for the T tarvex views with missing values;
# else nothing. Worked out once per type: every pin and frame asks.
const missing_unions = IdDict{Any,Any}()
missing_union(U) = U isa Union ? get!(() -> find_missing_union(U), missing_unions, U) : nothing
function find_missing_union(U::Union)
    Missing <: U || return nothing
    types = Base.uniontypes(U)
    length(types) == 2 && Base.isbitsunion(U) || return nothing
    T = types[1] === Missing ? types[2] : types[1]
    T !== UInt8 && haskey(eltype_codes, T) || return nothing
    return (T, Int64(findfirst(t -> t === Missing, types) - 1))
end

# The address of the type tag of an Array's first element (of a
# Union{Missing, T} array): from 1.11 the tags follow the Memory's elements.
@static if VERSION >= v"1.11.0-"
    function type_tags(a::Array)
        mem = getfield(getfield(a, :ref), :mem)
        base = UInt(pointer(mem)) + length(mem) * Base.elsize(mem)
        return UInt64(base + Base.memoryrefoffset(getfield(a, :ref)) - 1)
    end
else
    type_tags(a::Array) = UInt64(UInt(ccall(:jl_array_typetagdata, Ptr{UInt8}, (Any,), a)))
end

# A type named with its article, as a message says it: "a Float64", "an Int64".
with_article(T) = (s = string(T); (first(s) in "AEIOUaeiou" ? "an " : "a ") * s)

"Pins the object a reference holds (the PinCall at the address)."
function pin(addr::UInt64)
    call = unsafe_load(Ptr{PinCall}(addr))
    a = referenced(call.box, call.extptr)
    a isa AbstractArray || throw(ArgumentError("tarvex cannot view $(with_article(typeof(a))): " *
        "it is not an array; make one in Julia ([x] for a single value, collect(x) otherwise)"))
    resize!(state.layout, 2 * ndims(a))
    id, ptr, bytes, code, n, tags, missing_tag, missing_at =
        pin_array(a, call.integer64 == 1, state.layout, 0)
    unsafe_store!(Ptr{PinCall}(addr), PinCall(call.box, call.extptr, call.integer64, id, ptr,
        bytes, code, n, UInt64(UInt(pointer(state.layout))), tags, missing_tag, missing_at))
    return Int64(0)
end

# ---- Categorical arrays ----------------------------------------------------

# DataAPI, when Julia has loaded it: among the loaded packages (looked for
# again only when their number changes), or as Main.DataAPI.
const loaded_api = Ref{Any}(nothing)
const loaded_count = Ref(-1)
function data_api()
    n = length(Base.loaded_modules)
    if n != loaded_count[]
        loaded_api[] = nothing
        for (id, m) in Base.loaded_modules
            id.name == "DataAPI" && (loaded_api[] = m)
        end
        loaded_count[] = n
    end
    loaded_api[] === nothing || return loaded_api[]
    return isdefined(Main, :DataAPI) && Main.DataAPI isa Module ? Main.DataAPI : nothing
end

# The pool of an array of DataAPI's reference protocol (refarray and
# refpool), or nothing for any other array.
function categorical_pool(a::AbstractArray)
    api = data_api()
    (api === nothing || !isdefined(api, :refpool) || !isdefined(api, :refarray)) && return nothing
    pool = Base.invokelatest(api.refpool, a)
    return pool === nothing ? nothing : (api, pool)
end

# Whether the module that defines the array's type says it is ordered.
function is_ordered(a)
    m = parentmodule(typeof(a))
    return isdefined(m, :isordered) && Base.invokelatest(getfield(m, :isordered), a) === true
end

# R reads a categorical array's reference codes through R's code of each
# pool entry; the pin keeps the codes, that table and the levels.
function pin_categorical(a::AbstractArray, integer64::Bool, layout::Vector{Int64}, at::Int,
                         (api, pool))
    refs = Base.invokelatest(api.refarray, a)
    R = eltype(refs)
    k = findfirst(T -> T === R, ref_types)
    (k === nothing || !(refs isa Array)) && throw(ArgumentError(
        "tarvex reads categorical arrays whose reference codes are an Array of 8- to 64-bit " *
        "integers; this $(typeof(a)) has a $(typeof(refs)): string.(x) makes a Vector of its values"))
    integer64 && throw(ArgumentError(
        "int64 = \"integer64\" is for arrays of Int64; this one is categorical"))
    first, last = firstindex(pool), lastindex(pool)
    codes = Vector{Int32}(undef, max(last - first + 1, 0))
    seen = Dict{String,Int32}()
    bytes = UInt8[]
    ends = Int64[]
    for j in first:last
        v = pool[j]
        if v === missing
            codes[j - first + 1] = typemin(Int32)    # R's NA
            continue
        end
        text = v isa AbstractString ? String(v) : string(v)
        codes[j - first + 1] = get!(seen, text) do
            append!(bytes, codeunits(text))
            push!(ends, length(bytes))
            Int32(length(ends))
        end
    end
    push!(bytes, 0x00)      # pointer() of an empty vector may be null
    push!(ends, 0)
    keep = (keeper(refs), refs, codes, bytes, ends)   # may move refs: before their address
    params = [Levels(UInt64(UInt(pointer(refs))), first, length(codes),
                     UInt64(UInt(pointer(codes))), length(ends) - 1, is_ordered(a) ? 1 : 0,
                     UInt64(UInt(pointer(bytes))), UInt64(UInt(pointer(ends))))]
    dims = collect(Int64, size(refs))
    return enter_pin(a, (keep, params), nbytes(refs) + nbytes(codes) + nbytes(bytes),
                     pointer(params), Int64(21 + k), dims, column_major(dims), layout, at)
end

# Enters a pin of a in the registry, keeping keep (what holds its memory
# where it is) with it; returns its id. Called last by every pin: nothing
# after it can throw, so no pin is lost.
function register_pin(a, keep, bytes::Int64, ptr::Ptr)
    id = state.next_id[]
    state.next_id[] += 2
    state.registry[id] = (a, keep, bytes, ptr, size(a))
    return id
end

# Enters the pin of an array whose elements R computes from what is at ptr,
# its layout at at + 1 in layout; answers as pin_array does. Nothing after
# the entry can throw, so no pin is lost.
function enter_pin(a, keep, bytes::Int64, ptr::Ptr, code::Int64, dims::Vector{Int64},
                   st::Vector{Int64}, layout::Vector{Int64}, at::Int)
    n = length(dims)
    for k in 1:n
        layout[at+k] = dims[k]
        layout[at+n+k] = st[k]
    end
    id = register_pin(a, keep, bytes, ptr)
    return (id, UInt64(UInt(ptr)), bytes, code, Int64(n), UInt64(0), Int64(0), UInt64(0))
end

column_major(dims) = Int64[prod(dims[1:k-1]) for k in 1:length(dims)]

# A BitArray: R reads its bits in the chunks, which the pin keeps where
# they are as it keeps a Vector's memory.
function pin_array(a::BitArray, integer64::Bool, layout::Vector{Int64}, at::Int)
    integer64 && throw(ArgumentError(
        "int64 = \"integer64\" is for arrays of Int64; this one holds Bool"))
    chunks = a.chunks
    keep = (keeper(chunks), chunks)   # may move the chunks: before their address is taken
    dims = collect(Int64, size(a))
    return enter_pin(a, keep, nbytes(chunks), pointer(chunks), computed_table["BitArray"][1],
                     dims, column_major(dims), layout, at)
end

# A range: R computes its elements from parameters the pin keeps.
range_parameters(r::OrdinalRange{Int64}) = ("Int64 range", [IntRange(first(r), step(r))])
range_parameters(r::OrdinalRange{Int32}) = ("Int32 range", [IntRange(first(r), step(r))])
range_parameters(r::StepRangeLen{Float64,Base.TwicePrecision{Float64},Base.TwicePrecision{Float64}}) =
    ("Float64 range", [Float64Range(r.ref.hi, r.ref.lo, r.step.hi, r.step.lo, r.offset)])
range_parameters(r::LinRange{Float64}) =
    ("Float64 LinRange", [Float64LinRange(r.start, r.stop, r.lendiv)])
range_parameters(r::AbstractRange) = throw(ArgumentError(
    "tarvex computes the elements of ranges of Int64, Int32 and Float64 (as 1:n, 1:2:n, " *
    "0:0.1:1 and range() make them), not of a $(typeof(r)); " * copy_advice(r)))

function pin_array(r::AbstractRange, integer64::Bool, layout::Vector{Int64}, at::Int)
    name, params = range_parameters(r)
    integer64 && eltype(r) !== Int64 && throw(ArgumentError(
        "int64 = \"integer64\" is for arrays of Int64; this one holds $(eltype(r))"))
    return enter_pin(r, params, nbytes(params), pointer(params), computed_table[name][1],
                     Int64[length(r)], Int64[1], layout, at)
end

# Pins a; writes its sizes, then its strides, into layout from at + 1 on
# (room for 2 ndims(a)); returns (id, first element, bytes, element type
# code, ndims, type tags, missing tag, address of missing). Compiled for
# the array's own type.
function pin_array(a::AbstractArray, integer64::Bool, layout::Vector{Int64}, at::Int)
    pool = categorical_pool(a)
    pool === nothing || return pin_categorical(a, integer64, layout, at, pool)
    U = eltype(a)
    (U === String || U === Union{Missing,String}) && return pin_strings(a, integer64, layout, at)
    withmissing = missing_union(U)
    T = withmissing === nothing ? U : withmissing[1]
    code = eltype_code(T)
    code == 0 && throw(ArgumentError("tarvex cannot view elements of type $U; " * eltype_advice(U)))
    withmissing === nothing || a isa Array || throw(ArgumentError(
        "tarvex views arrays with missing values whole: $(with_article(typeof(a))) is part of " *
        "one; copy(v) of it gives an Array that tarvex can view"))
    st = fixed_strides(a)
    root = storage(a)
    root isa Root || throw(ArgumentError(
        "tarvex cannot view $(with_article(typeof(a))): its memory is not a Julia Array; " *
        copy_advice(a)))
    dims = collect(Int64, size(a))
    n = length(dims)
    for k in 1:n
        st[k] == 0 && dims[k] > 1 && !isempty(a) &&
            throw(ArgumentError("$(with_article(typeof(a))) has a zero stride; " * copy_advice(a)))
    end
    keep = keeper(root)          # may move the memory: before its address is taken
    ptr = first_element(a)
    UInt(ptr) % Base.datatype_alignment(T) == 0 || throw(ArgumentError(
        "the elements of $(with_article(typeof(a))) are not aligned to their size; " *
        copy_advice(a)))
    inside(a, ptr, st, root) || throw(ArgumentError(
        "the elements of $(with_article(typeof(a))) reach outside the memory of its parent; " *
        copy_advice(a)))
    own = column_bytes(a)
    bytes = (own === nothing ? nbytes(root) : own) + (withmissing === nothing ? 0 : length(root))
    tags = withmissing === nothing ? UInt64(0) : type_tags(a)
    for k in 1:n
        layout[at+k] = dims[k]
        layout[at+n+k] = st[k]
    end
    id = register_pin(a, keep, bytes, ptr)
    return (id, UInt64(UInt(ptr)), bytes, Int64(code), Int64(n), tags,
            withmissing === nothing ? Int64(0) : withmissing[2], UInt64(0))
end

# An Array, whose elements lie one after another in its own memory: the
# same pin without asking for strides, parent or first element.
function pin_array(a::Array, integer64::Bool, layout::Vector{Int64}, at::Int)
    U = eltype(a)
    (U === String || U === Union{Missing,String}) && return pin_strings(a, integer64, layout, at)
    withmissing = missing_union(U)
    T = withmissing === nothing ? U : withmissing[1]
    code = eltype_code(T)
    code == 0 && throw(ArgumentError("tarvex cannot view elements of type $U; " * eltype_advice(U)))
    keep = keeper(a)             # may move the memory: before its address is taken
    ptr = pointer(a)
    UInt(ptr) % Base.datatype_alignment(T) == 0 || throw(ArgumentError(
        "the elements of $(with_article(typeof(a))) are not aligned to their size; " *
        copy_advice(a)))
    n = ndims(a)
    stride = 1
    for k in 1:n
        layout[at+k] = size(a, k)
        layout[at+n+k] = stride
        stride *= size(a, k)
    end
    bytes = nbytes(a) + (withmissing === nothing ? 0 : length(a))
    tags = withmissing === nothing ? UInt64(0) : type_tags(a)
    id = register_pin(a, keep, bytes, ptr)
    return (id, UInt64(UInt(ptr)), bytes, Int64(code), Int64(n), tags,
            withmissing === nothing ? Int64(0) : withmissing[2], UInt64(0))
end

# An Array of String or of Union{Missing, String}: R reads the address of
# each element's String at the pinned address and makes its own string from
# the String's bytes when it first asks for that element; nothing here
# looks at the strings. The pin counts the element slots only.
function pin_strings(a::AbstractArray, integer64::Bool, layout::Vector{Int64}, at::Int)
    U = eltype(a)
    a isa Array || throw(ArgumentError("tarvex views arrays of strings whole: a " *
        "$(typeof(a)) is part of one; copy(v) of it gives an Array that tarvex can view"))
    keep = keeper(a)             # may move the memory: before its address is taken
    ptr = pointer(a)
    bytes = nbytes(a)
    n = ndims(a)
    stride = 1
    for k in 1:n
        layout[at+k] = size(a, k)
        layout[at+n+k] = stride
        stride *= size(a, k)
    end
    id = register_pin(a, keep, bytes, ptr)
    return (id, UInt64(UInt(ptr)), bytes, Int64(eltype_codes[String]), Int64(n), UInt64(0),
            Int64(0), U === String ? UInt64(0) : UInt64(value_address(missing)))
end

"Ends a pin; returns the bytes it held, or -1 for an id that is not pinned."
function unpin(id::UInt64)
    entry = pop!(state.registry, id, nothing)
    return entry === nothing ? Int64(-1) : entry[3]
end

"Ends the pins of the ids at the address (an UnpinCall), in order; an id not pinned has ended too."
function unpin_all(addr::UInt64)
    call = unsafe_load(Ptr{UnpinCall}(addr))
    done = Ptr{Int64}(addr + fieldoffset(UnpinCall, 4))
    for k in 1:call.count
        pop!(state.registry, unsafe_load(Ptr{UInt64}(call.ids + (k - 1) * call.step)), nothing)
        unsafe_store!(done, Int64(k))
    end
    return Int64(0)
end

# Whether a pin holds v: the array it pinned, or memory it keeps for R (a
# BitArray's chunks, a categorical array's codes).
pinned_by(entry, v) = storage(entry[1]) === v || keeps(entry[2], v)
keeps(x, v) = x === v
keeps(x::Tuple, v) = any(y -> keeps(y, v), x)

"""
    TarvexSupport.allow_resize!(v::Vector)
    TarvexSupport.allow_resize!(b::BitVector)
    TarvexSupport.allow_resize!(c)    # a categorical array whose codes are a Vector

Lets Julia resize `v` again (`push!`, `append!`, `resize!`, ...) after the
last tarvex view of it has ended. Up to Julia 1.10, viewing a Vector marks
its memory as shared, and Julia then refuses to change its size ("cannot
resize array with shared data") even after the views are released and
collected: a `reshape` or `vec` of `v` sets the same mark and leaves no
other trace, so tarvex cannot tell when clearing it is safe. Call this once
no view of `v` (from `tarvex()` or a column of `tarvex_frame()`) is live.

It clears the mark only when tarvex set it (the mark was clear when `v` was
first viewed) and no pin holds `v` or an array over its memory (a view of
`reshape(v, n, 1)` does); otherwise it throws and changes nothing. By calling it you vouch that no `reshape`, `vec` or other array
over `v`'s memory made since it was first viewed is still in use: if one
is, growing `v` frees the memory that array reads. `v = copy(v)` is the
way out in every case: the copy can always grow.

A BitVector's views read its `chunks`, a categorical array's its codes
(DataAPI's `refarray`): for those it lets that Vector resize. A range has
nothing to let, and is returned as it is, so that
`foreach(TarvexSupport.allow_resize!, t)` serves every column of a
NamedTuple `t` (`eachcol(df)` of a DataFrame).

From Julia 1.11 on, growing a Vector never frees memory a view reads, and
this does nothing but return `v`.
"""
function allow_resize!(v::Vector)
    @static if VERSION < v"1.11.0-"
        # A pin of another array whose elements lie in v's memory (a
        # reshape, vec or reinterpret of v) reads the block that v's growth
        # frees.
        low = UInt(pointer(v))
        high = low + UInt(sizeof(v))
        for entry in values(state.registry)
            pinned_by(entry, v) && throw(ArgumentError(
                "a tarvex view of this Vector is still live: release it (tarvex_release()) " *
                "or let R collect it first"))
            entry[4] isa Ptr && low <= UInt(entry[4]) < high && throw(ArgumentError(
                "a tarvex view of an array over this Vector's memory (a reshape, vec or " *
                "reinterpret of it) is still live: release it (tarvex_release()) or let R " *
                "collect it first"))
        end
        if array_shared(v)
            marked_by_tarvex(v) || throw(ArgumentError(
                "tarvex did not mark this Vector: another array shared its memory before it " *
                "was viewed, and resizing it could free that memory; v = copy(v) gives a " *
                "Vector Julia can resize"))
            set_shared!(v, false)
        end
        delete!(resize_state.marks, objectid(v))
    end
    return v
end

# A BitVector's views read its chunks, a categorical array's its codes:
# those are the Vectors to let resize.
allow_resize!(b::BitVector) = (allow_resize!(b.chunks); b)
allow_resize!(r::AbstractRange) = r
function allow_resize!(a::AbstractArray)
    pool = categorical_pool(a)
    refs = pool === nothing ? nothing : Base.invokelatest(pool[1].refarray, a)
    refs isa Vector || throw(ArgumentError(
        "TarvexSupport.allow_resize! takes a Vector, a BitVector or a categorical array whose " *
        "codes are a Vector; this is a $(typeof(a))" *
        (a isa SubArray ? ": pass the Vector it is a view of, parent(v)" : "")))
    allow_resize!(refs)
    return a
end

# ---- min and max by R's rules ----------------------------------------------

# The pinned array, if it still has the memory and the size the view shows
# (an array that got new memory since is left to R).
function pinned_real(id::UInt64)
    a, keep, bytes, ptr, dims = state.registry[id]
    pointer(a) == ptr && size(a) == dims || throw(ArgumentError("pin $id no longer shows its array"))
    eltype(a) in (Float64, Float32) || throw(ArgumentError("pin $id is not Float64 or Float32"))
    isempty(a) && throw(ArgumentError("an empty array has no extreme"))
    return a
end

# R's NA_real_ is a NaN whose low word is 1954; Float32 has no NA.
isna(x::Float64) = isnan(x) && reinterpret(UInt64, x) % UInt32 == 0x000007a2
isna(x::Float32) = false

# R's min or max, from Julia's own minimum or maximum: R gives NA if any
# element is NA, else the last NaN if any is NaN, else the extreme, and of
# equal values (0.0 and -0.0) the first. Julia's answer is R's unless it is
# a NaN or a zero; only then are the elements looked at again.
function r_extreme(a, extreme)
    m = extreme(a)
    if isnan(m)
        for x in a
            isnan(x) && (m = x; isna(x) && break)
        end
    elseif iszero(m)
        for x in a
            iszero(x) && (m = x; break)
        end
    end
    return Float64(m)
end

pinned_minimum(id::UInt64) = r_extreme(pinned_real(id), minimum)
pinned_maximum(id::UInt64) = r_extreme(pinned_real(id), maximum)

# ---- Julia tables in R ------------------------------------------------------

# The last frame's answers, kept for R to read until frame_done, and the
# pins frame_of made for it, in column order.
module frame
    const columns = Vector{parentmodule(@__MODULE__).FrameColumn}()
    const ids = UInt64[]
    const layouts = Int64[]
    const names = UInt8[]
    const bytes = UInt8[]
    const ends = Int64[]
    const missings = UInt8[]
end

# What is not a table, though Julia gives it properties.
const not_tables = Union{AbstractArray,AbstractDict,Number,AbstractString,Symbol,Char,
                         Nothing,Missing,Function,Module,Type}

# A column's kind: 1 to view (an Array of String too), 2 for strings to
# copy (other strings, Symbols, Chars; string(x) of a column R has no type
# for with others 1), 0 to leave out (others 2); refused otherwise.
function column_kind(name, col, others::Int64)
    col isa Array || categorical_pool(col) === nothing || return Int64(1)
    U = eltype(col)
    m = missing_union(U)
    T = m === nothing ? U : m[1]
    (U === String || U === Union{Missing,String}) && col isa Array && return Int64(1)
    eltype_code(T) != 0 && T !== String && return Int64(1)
    nonmissingtype(U) <: Union{AbstractString,Symbol,AbstractChar} && return Int64(2)
    others == 1 && return Int64(2)
    others == 2 && return Int64(0)
    throw(ArgumentError("column $name holds a $(typeof(col)), whose elements R has no type " *
                        "for: " * eltype_advice(U) * "; or pass others = \"copy\" to " *
                        "tarvex_frame() for a character column of string(x) per element, or " *
                        "others = \"drop\" to leave it out"))
end

# A row table: a Vector of isbits rows (NamedTuples or structs) whose
# fields are all of element types tarvex views. Each field is a column
# whose elements lie at the field's offset in each row, a row apart.
is_row_type(T) = isbitstype(T) && !haskey(eltype_codes, T) && fieldcount(T) > 0 &&
                 all(k -> haskey(eltype_codes, fieldtype(T, k)), 1:fieldcount(T))

struct FieldColumn{T,V<:Vector} <: AbstractVector{T}
    rows::V
    field::Int
end
FieldColumn(rows::Vector, k::Int) = FieldColumn{fieldtype(eltype(rows), k),typeof(rows)}(rows, k)
Base.size(c::FieldColumn) = size(c.rows)
Base.getindex(c::FieldColumn, i::Int) = getfield(c.rows[i], c.field)
Base.parent(c::FieldColumn) = c.rows
Base.strides(c::FieldColumn{T,V}) where {T,V} = (sizeof(eltype(V)) ÷ sizeof(T),)
Base.pointer(c::FieldColumn{T,V}) where {T,V} =
    Ptr{T}(pointer(c.rows) + fieldoffset(eltype(V), c.field))
Base.elsize(::Type{<:FieldColumn{T}}) where {T} = sizeof(T)
# The bytes of its own field in each row: the columns of one table together
# count no more than the rows.
column_bytes(c::FieldColumn{T}) where {T} = Int64(length(c) * sizeof(T))
column_bytes(a) = nothing

# A field whose size does not divide the row's has no stride in its own
# elements: its column is a Vector of its values.
function field_column(rows::Vector, k::Int)
    R, F = eltype(rows), fieldtype(eltype(rows), k)
    return sizeof(R) % sizeof(F) == 0 ? FieldColumn(rows, k) : F[getfield(r, k) for r in rows]
end

function table_columns(t)
    if t isa Vector && is_row_type(eltype(t))
        return collect(fieldnames(eltype(t))), Any[field_column(t, k) for k in 1:fieldcount(eltype(t))]
    end
    t isa not_tables && throw(ArgumentError("tarvex_frame() reads a NamedTuple of vectors, an " *
        "object whose properties are its columns (a DataFrame), or a Vector of rows whose " *
        "fields are numbers, Bools or dates; this is a $(typeof(t))" * rows_advice(t)))
    keys, cols = table_parts(t)
    # One call per column, compiled for the column's type.
    rows = Int[column_rows(keys[j], cols[j]) for j in eachindex(cols)]
    for j in eachindex(cols)
        rows[j] == rows[1] || throw(ArgumentError("the columns differ in " *
            "length: $(keys[1]) has $(rows[1]) rows, $(keys[j]) $(rows[j])"))
    end
    return keys, cols
end

# For a Vector of rows with fields of other types (strings, missing): how
# to make a table of it.
rows_advice(t) = t isa AbstractVector && !haskey(eltype_codes, eltype(t)) &&
                 (eltype(t) <: NamedTuple || isconcretetype(eltype(t)) && fieldcount(eltype(t)) > 0) ?
    "; a NamedTuple of its columns is one: (; (k => getfield.(v, k) for k in " *
    "fieldnames(eltype(v)))...) of it" : ""

# A table's property names and its columns.
table_parts(t::NamedTuple) = (collect(Symbol, Base.keys(t)), collect(Any, values(t)))
function table_parts(t)
    keys = collect(propertynames(t))
    return keys, Any[getproperty(t, k) for k in keys]
end

column_rows(name, col::AbstractVector) = length(col)
column_rows(name, col) = throw(ArgumentError("column $name holds a $(typeof(col)), not a vector"))

# Pins column j for R, its layout at its place in frame.layouts: the column
# itself (kind 1), or, when tarvex cannot view it in place (a SubDataFrame's
# column, through an index vector), Julia's own copy of it (kind 3).
function pin_column(name, col, j::Int)
    kind = 1
    p = try
        pin_array(col, false, frame.layouts, 2 * (j - 1))
    catch e
        e isa InterruptException && rethrow()
        copied = col isa Array ? nothing : try
            pin_array(column_copy(col), false, frame.layouts, 2 * (j - 1))
        catch f
            f isa InterruptException && rethrow()
            nothing
        end
        copied === nothing &&
            throw(ArgumentError("column $name of the table: Julia pin failed: " * error_text(e)))
        kind = 3
        copied
    end
    push!(frame.ids, p[1])
    id, ptr, bytes, code, n, tags, missing_tag, missing_at = p
    return FrameColumn(kind, id, ptr, bytes, code, n, UInt64(0), tags, missing_tag, missing_at,
                       0, 0, 0)
end

# Julia's own copy of a column: copy keeps a bit or categorical array what
# it is, collect makes an Array of anything else.
function column_copy(col::AbstractArray)
    c = copy(col)
    return c isa Union{Array,BitArray} || categorical_pool(c) !== nothing ? c : collect(col)
end

# Appends the strings of col to frame.bytes, where each ends (counted from
# start) to frame.ends, and whether it is missing to frame.missings.
function copy_strings(col, start::Int)
    for v in col
        push!(frame.missings, v === missing)
        v === missing || append!(frame.bytes, codeunits(string(v)))
        push!(frame.ends, length(frame.bytes) - start)
    end
end

"""
Reads the table a reference holds (the FrameCall at the address): names,
and for each column a pin of its own or its strings copied. On a throw the
pins made so far wait for frame_done.
"""
function frame_of(addr::UInt64)
    call = unsafe_load(Ptr{FrameCall}(addr))
    keys, cols = table_columns(referenced(call.box, call.extptr))
    kinds = Int64[column_kind(keys[j], cols[j], call.others) for j in eachindex(cols)]
    # the table's rows, also when every column is left out
    nrow = isempty(cols) ? 0 : length(cols[1])
    if any(==(0), kinds)
        keep = kinds .!= 0
        keys, cols, kinds = keys[keep], cols[keep], kinds[keep]
    end
    forget_frame()
    n = length(cols)
    resize!(frame.layouts, 2n + 1)
    resize!(frame.columns, n)
    for k in keys
        append!(frame.names, codeunits(string(k)))
        push!(frame.names, 0x00)
    end
    push!(frame.names, 0x00)     # pointer() of an empty vector may be null
    # Where each column's strings start in bytes, ends and missings.
    starts = zeros(Int, n)
    for j in 1:n
        if kinds[j] == 1
            frame.columns[j] = pin_column(keys[j], cols[j], j)
        else
            starts[j] = length(frame.bytes)
            copy_strings(cols[j], starts[j])
            frame.columns[j] = FrameColumn(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
        end
    end
    push!(frame.bytes, 0x00)
    push!(frame.ends, 0)
    push!(frame.missings, 0x00)
    # The addresses, once no vector grows any more.
    layouts, bytes = UInt64(UInt(pointer(frame.layouts))), UInt64(UInt(pointer(frame.bytes)))
    ends, missings = UInt64(UInt(pointer(frame.ends))), UInt64(UInt(pointer(frame.missings)))
    s = 0
    for j in 1:n
        c = frame.columns[j]
        frame.columns[j] = c.kind != 2 ?
            FrameColumn(c.kind, c.id, c.data, c.nbytes, c.eltype, c.ndims, layouts + 16 * (j - 1),
                        c.tags, c.missing_tag, c.missing, 0, 0, 0) :
            FrameColumn(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, bytes + starts[j], ends + 8 * s * nrow,
                        missings + s * nrow)
        c.kind == 2 && (s += 1)
    end
    unsafe_store!(Ptr{FrameCall}(addr), FrameCall(call.box, call.extptr, 0, call.others, n, nrow,
        UInt64(UInt(pointer(frame.names))), UInt64(UInt(pointer(frame.columns)))))
    return Int64(0)
end

# Forgets the last frame's answers and its pins, which R holds.
function forget_frame()
    empty!(frame.ids)
    empty!(frame.columns)
    for v in (frame.layouts, frame.names, frame.bytes, frame.ends, frame.missings)
        large = length(v) > 4096    # the memory of a column of strings goes back
        empty!(v)
        large && sizehint!(v, 0)
    end
end

"""
Ends the last frame (the FrameCall at the address, or 0 for one whose pins
R holds): the pins R did not take end, and the answers are forgotten.
"""
function frame_done(addr::UInt64)
    taken = addr == 0 ? length(frame.ids) : unsafe_load(Ptr{FrameCall}(addr)).taken
    for k in max(taken, 0)+1:length(frame.ids)
        pop!(state.registry, frame.ids[k], nothing)
    end
    forget_frame()
    return Int64(0)
end

# ---- R vectors shared with Julia ------------------------------------------

# What Main binds to a share's name: a name, or a table's name and a column.
named(s::Symbol) = isdefined(Main, s) ? getfield(Main, s) : nothing
function named(s::Tuple{Symbol,Symbol})
    t = named(s[1])
    return t isa NamedTuple && haskey(t, s[2]) ? t[s[2]] : nothing
end

const share_types = Dict{Int64,DataType}(1 => Float64, 2 => Int32, 5 => ComplexF64, 6 => UInt8)

# The object whose collection means that Julia no longer reaches the
# memory: the Memory from Julia 1.11 on (aliases made by reshape or vec
# share it, not the Array), the Array before.
memory_of(a::Array) = isdefined(a, :ref) ? getfield(getfield(a, :ref), :mem) : a

# Names Julia's Main must keep: modules, functions, types and constants,
# and what Base and Core export.
function check_name(s::Symbol)
    taken = isconst(Main, s) || Base.isexported(Base, s) || Base.isexported(Core, s) ||
            (isdefined(Main, s) && getfield(Main, s) isa Union{Module,Function,Type})
    taken && throw(ArgumentError("the name $s is taken in Julia's Main and must stay; choose another"))
end

# The name R asks a share to be bound to (at the address), checked; or nothing.
function share_name(addr::UInt64)
    addr == 0 && return nothing
    name = Symbol(unsafe_string(Ptr{UInt8}(addr)))
    check_name(name)
    return name
end

function next_share_id()
    id = shares.next_id[]
    shares.next_id[] += 1
    return id
end

function wrap(call::ShareCall)
    T = share_types[call.eltype]
    dims = ntuple(k -> unsafe_load(Ptr{Int64}(call.dims), k), call.ndims)
    call.data == 0 && return Array{T}(undef, dims)
    return unsafe_wrap(Array, Ptr{T}(call.data), dims; own = false)
end

# Sets R's words; a finalizer must not call R, and may run on any thread.
function finished(done::UInt64, signal::UInt64)
    unsafe_store!(Ptr{UInt64}(done), UInt64(1))
    Threads.atomic_fence()
    unsafe_store!(Ptr{UInt64}(signal), UInt64(1))
    return nothing
end

# Roots the Ref box r for R under share id, until unroot(id); binds what it
# holds to name in Main unless name is nothing. Answers the box's address,
# which R's share handle keeps and tarvex() reads the object from.
function root_for_r(id::UInt64, r::Ref, name)
    shares.roots[id] = r
    shares.boxes[address(r)] = r
    name === nothing || Core.eval(Main, Expr(:(=), name, r[]))
    return address(r)
end

"Gives Julia an Array over R's vector, or the object a pin holds (the ShareCall at the address)."
function share(addr::UInt64)
    call = unsafe_load(Ptr{ShareCall}(addr))
    name = share_name(call.name)
    a = call.pin != 0 ? state.registry[call.pin][1] : wrap(call)
    r = Ref(a)
    id = next_share_id()
    # R learns the id first: from here on it waits for the finalizer (or
    # keeps its vector for good, should Julia throw before registering it).
    store!(addr, ShareCall, :id, id)
    if call.done != 0
        done, signal = call.done, call.signal
        finalizer(m -> finished(done, signal), memory_of(a))
    end
    forget_collected()
    shares.arrays[id] = WeakRef(a)
    name === nothing || (shares.names[id] = name)
    store!(addr, ShareCall, :box, root_for_r(id, r, name))
    return Int64(0)
end

# Drops what the listing keeps of arrays Julia has collected, once their
# number has doubled since the last time.
const listed = Ref(0)
function forget_collected()
    length(shares.arrays) < 2 * listed[] && return
    for (id, w) in collect(shares.arrays)
        w.value === nothing || continue
        delete!(shares.arrays, id)
        delete!(shares.names, id)
    end
    listed[] = max(length(shares.arrays), 16)
end

# The strings of one column of a TableCall, from the first after start.
function r_strings(call::TableCall, k::Int, start::Int)
    v = Vector{Union{Missing,String}}(undef, call.nrow)
    for i in 1:call.nrow
        stop = Int(unsafe_load(Ptr{Int64}(call.ends), k * call.nrow + i))
        v[i] = unsafe_load(Ptr{UInt8}(call.missings), k * call.nrow + i) == 1 ? missing :
               unsafe_string(Ptr{UInt8}(call.bytes) + start, stop - start)
        start = stop
    end
    return any(ismissing, v) ? v : convert(Vector{String}, v), start
end

"Gives Julia a NamedTuple of R's shared columns and copied strings (the TableCall at the address)."
function share_table(addr::UInt64)
    call = unsafe_load(Ptr{TableCall}(addr))
    name = share_name(call.name)
    keys = Symbol[]
    p = Ptr{UInt8}(call.names)
    for j in 1:call.ncol
        s = unsafe_string(p)
        push!(keys, Symbol(s))
        p += sizeof(s) + 1
    end
    allunique(keys) || throw(ArgumentError("the columns' names must differ for a NamedTuple"))
    cols = Any[]
    k, start = 0, 0
    for j in 1:call.ncol
        id = unsafe_load(Ptr{UInt64}(call.ids), j)
        if id != 0
            push!(cols, shares.roots[id][])
            name === nothing || (shares.names[id] = (name, keys[j]))
        else
            v, start = r_strings(call, k, start)
            push!(cols, v)
            k += 1
        end
    end
    t = NamedTuple{Tuple(keys)}(Tuple(cols))
    r = Ref(t)
    id = next_share_id()
    # R learns the id first: from here on it drops the root whatever happens.
    store!(addr, TableCall, :id, id)
    store!(addr, TableCall, :box, root_for_r(id, r, name))
    return Int64(0)
end

"The shared object, for a JuliaObject of R's."
shared(id::UInt64) = shares.roots[id][]

"R's handle is gone: Julia's own references decide from now on. 1 if the root was held."
function unroot(id::UInt64)
    r = pop!(shares.roots, id, nothing)
    r === nothing && return Int64(0)
    delete!(shares.boxes, address(r))
    return Int64(1)
end

"1 while Main binds the name a share was given to its object, else 0."
function bound(id::UInt64)
    s = get(shares.names, id, nothing)
    w = get(shares.arrays, id, nothing)
    (s === nothing || w === nothing || w.value === nothing) && return Int64(0)
    return Int64(named(s) === w.value)
end

end # module

Main.TarvexSupportState.generation[] += 1
