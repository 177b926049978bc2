bind_runtime()

test_that("only what can be told to be a Julia reference is taken", {
  pins <- settled_pins()
  # R's own external pointers: refused before Julia is called
  native <- getNativeSymbolInfo("C_tarvex_info", "tarvex")$address
  tagged <- r_forged_ref(rt_array("Float64", 2), as.name("mine"))
  for (ref in list(native, tagged)) {
    expect_error(view_of(ref), "tarvex: this external pointer is not a Julia reference",
                 fixed = TRUE)
    expect_error(tarvex(ref), "tarvex: this external pointer is not a Julia reference",
                 fixed = TRUE)
  }
  # with the bridge's registry there (JuliaCall's RCall), a pointer the
  # bridge did not make is refused by Julia, never followed
  if (!rt_is_julia()) {
    standin_fault("rcall")
    on.exit(standin_clear_faults())
  }
  ref <- rt_array("Float64", 2, 1:2)
  expect_identical(view_of(ref)[], c(1, 2))
  expect_error(view_of(r_forged_ref(ref)),
               paste("not a live reference made by the R bridge; get the object from Julia",
                     'again, with julia_eval(code, need_return = "Julia")'), fixed = TRUE)
  expect_equal(settled_pins(), pins)
})

test_that("without the bridge's registry a reference is taken as it is", {
  got <- in_fresh_r(function() {
    if (rt_is_julia()) bridge_start(file.path(rt_build_dir(), "bridge"), rcall = FALSE)
    else rt_start()
    tarvex::tarvex_setup()
    ref <- rt_array("Int32", 3, 1:3)
    list(view = tarvex::tarvex(ref)[], forged = tarvex::tarvex(r_forged_ref(ref))[])
  })
  expect_identical(got$view, 1:3)
  expect_identical(got$forged, 1:3)
})

test_that("references made after the bridge's RCall module is bound anew are taken", {
  skip_unless_julia("the bridge's registry is Julia code")
  got <- in_fresh_bound_r(function() {
    before <- tarvex::tarvex(rt_array("Int32", 2, 1:2))[]
    # what loading the bridge again does: a new RCall, with a registry of its own
    rt_eval("module RCall; struct ExtPtrSxp end; const jtypExtPtrs = Dict{Ptr{ExtPtrSxp},Any}(); end")
    after <- tarvex::tarvex(rt_array("Int32", 2, 3:4))[]
    forged <- tryCatch(tarvex::tarvex(r_forged_ref(rt_array("Int32", 2))),
                       error = conditionMessage)
    list(before = before, after = after, forged = forged)
  })
  expect_identical(got$before, 1:2)
  expect_identical(got$after, 3:4)
  expect_match(got$forged, "not a live reference made by the R bridge", fixed = TRUE)
})

test_that("arrays whose memory is not a Julia Array are refused", {
  skip_unless_julia("a strided type of one's own is Julia code")
  rt_eval(paste(
    "struct OwnStrided <: AbstractVector{Float64}; p::Ptr{Float64}; n::Int; end;",
    "Base.size(a::OwnStrided) = (a.n,); Base.getindex(a::OwnStrided, i::Int) = unsafe_load(a.p, i);",
    "Base.strides(a::OwnStrided) = (1,);",
    "Base.unsafe_convert(::Type{Ptr{Float64}}, a::OwnStrided) = a.p; const own_memory = zeros(3)"))
  ref <- bridge_ref("OwnStrided(pointer(own_memory), 3)")
  expect_error(view_of(ref), "its memory is not a Julia Array", fixed = TRUE)
})

test_that("complex numbers need only their parts' alignment", {
  ref <- rt_reinterpret(rt_array("Float64", 5, 1:5), "ComplexF64", 2, 5)   # 8 bytes in
  expect_identical(view_of(ref)[], complex(real = c(2, 4), imaginary = c(3, 5)))
})

test_that("a pinned vector cannot change size under its view", {
  growers <- c("push!(v, 0)", "append!(v, [0])", "resize!(v, 100)", "empty!(v)",
               "sizehint!(v, 1000)", "deleteat!(v, 1)", "pushfirst!(v, 0)")
  if (!rt_is_julia()) growers <- growers[1]
  for (grow in growers) {
    expect_identical(rt_resize(rt_array("Float64", 4), grow), "", info = grow)   # unpinned, it can
    v <- rt_array("Float64", 4, 1:4)
    x <- view_of(v, writeable = TRUE)
    expect_identical(rt_resize(v, grow), "cannot resize array with shared data", info = grow)
    x[4] <- 40                                                  # still Julia's memory
    expect_identical(rt_read(v)[4], 40, info = grow)
    # the parent of a pinned view as well
    parent <- rt_array("Float64", 6, 1:6)
    part <- view_of(rt_view(parent, 2:3))
    expect_identical(rt_resize(parent, grow), "cannot resize array with shared data", info = grow)
    expect_identical(part[], c(2, 3), info = grow)
    # for the rest of the session: Julia keeps the refusal after the pins end
    release(x)
    release(part)
    expect_identical(rt_resize(v, grow), "cannot resize array with shared data", info = grow)
  }
})

test_that("a view keeps an array that Julia no longer reaches alive", {
  skip_unless_julia("needs Julia's own collector")
  ref <- bridge_ref("collect(1.0:1000.0)")
  x <- view_of(ref)
  rt_drop(ref)                        # the only reference Julia had
  rt_gc()
  rt_eval("for k in 1:20; zeros(10^5); end; GC.gc()")
  expect_identical(x[c(1, 1000)], c(1, 1000))
  expect_identical(sum(x), sum(as.double(1:1000)))
  release(x)
  rt_gc()
})

test_that("a pinned vector with room to spare cannot be shrunk away from its view", {
  skip_unless_julia("Julia's own vectors, grown with push!")
  ref <- bridge_ref("begin v = Float64[]; for i in 1:5000; push!(v, i); end; v end")
  expect_gt(as.numeric(rt_eval(sprintf("ccall(:jl_array_size, Int, (Any, UInt), %s, 1)",
                                       bridge_deref(ref)))), 5000)
  x <- view_of(ref)
  expect_identical(rt_resize(ref, "sizehint!(v, length(v))"), "")   # nothing to shrink now
  rt_eval("for k in 1:20; zeros(10^5); end; GC.gc()")
  expect_identical(x[c(1, 5000)], c(1, 5000))
  expect_identical(max(x), 5000)
  # with room to spare and another array over its memory, it is refused
  shared <- bridge_ref("begin w = Float64[]; for i in 1:5000; push!(w, i); end; global alias = reshape(w, 1, :); w end")
  # with a remedy that moves no memory the other array reads
  msg <- error_of(view_of(shared))
  expect_match(msg, "view a copy instead (v = copy(v))", fixed = TRUE)
  expect_no_match(msg, "sizehint!", fixed = TRUE)
  copied <- bridge_ref(sprintf("copy(%s)", bridge_deref(shared)))
  y <- view_of(copied)
  expect_identical(y[c(1, 5000)], c(1, 5000))
  expect_identical(rt_eval("alias[1], alias[5000]"), "(1.0, 5000.0)")
})

test_that("a vector over another array's memory may still grow: the view keeps the old memory", {
  skip_unless_julia("Julia's vec of a matrix")
  ref <- bridge_ref("begin global M = reshape(collect(1.0:6.0), 2, 3); vec(M) end")
  x <- view_of(ref, writeable = TRUE)
  expect_identical(rt_resize(ref, "push!(v, 7.0)"), "")
  expect_identical(length(rt_read(ref)), 7L)
  expect_identical(x[], as.double(1:6))          # M's memory, still alive
  expect_identical(max(x), 6)                    # answered by R: Julia's vector moved on
  x[1] <- 10
  expect_identical(rt_eval("M[1]"), "10.0")
})
