bind_runtime()
if (rt_is_julia()) bridge_eval("import Dates")

# Julia's dates and times, made from their Int64 instants (days and
# milliseconds since 0000-12-31, nanoseconds since midnight; NA is
# missing), and the R vector each stands for.
unix_days <- 719163
unix_ms <- 62135683200000
utc <- function(secs) .POSIXct(secs, tz = "UTC")
secs <- function(x) .difftime(x, "secs")
times <- list(
  Date = list(values = c(unix_days, 0, unix_days + 19782, unix_days - 1),
              r = .Date(c(0, -unix_days, 19782, -1))),
  DateTime = list(values = c(unix_ms + 1, 0, unix_ms + 1709214301999, unix_ms - 1000),
                  r = utc(c(0.001, -unix_ms / 1000, 1709214301.999, -1))),
  Time = list(values = c(3723004000000, 0, 86399999999999, 1),
              r = secs(c(3723.004, 0, 86399.999999999, 1e-9)))
)
# Missing at the start, at the end, everywhere, and nowhere.
missing_patterns <- list(start = c(TRUE, FALSE, FALSE, FALSE), end = c(FALSE, FALSE, FALSE, TRUE),
                         all = rep(TRUE, 4), none = rep(FALSE, 4))

test_that("dates and times read as R's Date, POSIXct in UTC and difftime in seconds", {
  for (type in names(times)) for (pattern in names(missing_patterns)) {
    t <- times[[type]]
    na <- missing_patterns[[pattern]]
    values <- replace(t$values, na, NA)
    expected <- replace(t$r, na, NA)
    julia_type <- if (pattern == "none") type else sprintf("Union{Missing, %s}", type)
    info <- paste(julia_type, pattern)
    ref <- rt_array(julia_type, 4, values)
    x <- view_of(ref)
    expect_identical(x[2], expected[2], info = info)
    expect_identical(x[c(4, 1, NA)], expected[c(4, 1, NA)], info = info)
    expect_identical(is.na(x), is.na(expected), info = info)
    expect_false(tarvex_info(x)$materialized, info = info)   # no copy until R asks for the data
    expect_identical(x[], expected, info = info)
    expect_identical(format(x), format(expected), info = info)
    expect_identical(tarvex_info(x)$type, julia_type, info = info)
    expect_error(view_of(ref, writeable = TRUE), sprintf(
      "tarvex: a view of %s elements cannot be writeable", if (pattern == "none") type else
        sprintf("Union{Missing, %s}", type)), fixed = TRUE, info = info)
  }
})

test_that("Date is exact within 2^53 days of 1970, DateTime to the ms within 2^51 ms", {
  skip_unless_julia("the stand-in takes Julia's values as doubles")
  date <- function(days) {
    bridge_ref(sprintf("[Dates.Date(Dates.UTD(%s + Int64(%s))) for _ in 1:1]", unix_days, days))
  }
  for (k in c("2^53", "-2^53", "2^53 - 1", "1 - 2^53")) {
    expect_identical(unclass(view_of(date(k))[1]), eval(str2lang(k)), info = k)
  }
  # beyond, the nearest double (2^53 + 1 lies halfway, and rounds to the even 2^53)
  expect_identical(unclass(view_of(date("2^53 + 3"))[1]), 2^53 + 4)
  expect_identical(unclass(view_of(date("-2^53 - 1"))[1]), -2^53)
  # typemax(Int64) - 719163 and typemin(Int64) - 719163, to the nearest multiple of 2048
  expect_identical(unclass(view_of(bridge_ref("[Dates.Date(Dates.UTD(typemax(Int64)))]"))[1]),
                   2^63 - 351 * 2048)
  expect_identical(unclass(view_of(bridge_ref("[Dates.Date(Dates.UTD(typemin(Int64)))]"))[1]),
                   -2^63 - 351 * 2048)
  # milliseconds: R's round(x * 1000) gives back every count within 2^51 of 1970; up to
  # 2^52 x is the nearest double to the count / 1000, which some counts do not come back from
  ms <- function(code) {
    ref <- bridge_ref(sprintf("[Dates.DateTime(Dates.UTM(%s + v)) for v in %s]", unix_ms, code))
    exact <- bridge_read(bridge_ref(sprintf(
      "Float64[Dates.value(d) - %s for d in %s]", unix_ms, bridge_deref(ref))))
    list(x = view_of(ref), exact = exact)
  }
  near <- ms("[rand(-2^51:2^51, 5000); 2^51; -2^51; 2^51 - 1; 0; -1; 1]")
  expect_identical(round(as.numeric(near$x[]) * 1000), near$exact)
  expect_s3_class(near$x, "POSIXct")
  expect_identical(attr(near$x, "tzone"), "UTC")
  far <- ms("[rand(2^51:2^52, 3000); -rand(2^51:2^52, 3000); 2^52; -2^52; 2^60 + 1]")
  expect_identical(as.numeric(far$x[]), far$exact / 1000)
  expect_true(mean(round(as.numeric(far$x[]) * 1000) == far$exact) > 0.9)
})

test_that("a date, time or bits view saved reads back without tarvex as the plain R vector", {
  cols <- list(d = view_of(rt_array("Union{Missing, Date}", 4, c(NA, times$Date$values[-1]))),
               t = view_of(rt_array("DateTime", 4, times$DateTime$values)),
               s = view_of(rt_array("Time", 4, times$Time$values)))
  if (rt_is_julia()) {
    cols$b <- view_of(bridge_ref("BitVector([true, false, false, true])"))
    cols$r <- view_of(bridge_ref("3:6"))
  }
  expected <- lapply(cols, function(x) x[])
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(cols, file)
  expect_false(any(vapply(cols, function(x) tarvex_info(x)$materialized, NA)))
  got <- callr::r(function(file) {
    x <- readRDS(file)
    list(x = x, loaded = "tarvex" %in% loadedNamespaces())
  }, list(file))
  expect_false(got$loaded)
  expect_identical(got$x, expected)
})

# BitArrays of lengths around a chunk's 64 bits, and of two dimensions.
bit_cases <- c("BitVector()", "trues(1)", "BitVector([isodd(i) for i in 1:63])", "falses(64)",
               "BitVector([i % 3 == 0 for i in 1:65])", "rand(1000) .> 0.5", "rand(7, 9) .> 0.5",
               "trues(2, 0)")

test_that("a BitArray reads as a logical vector over its bits, copied only when R asks for the data", {
  skip_unless_julia("the stand-in has no BitArray")
  for (code in bit_cases) {
    ref <- bridge_ref(code)
    plain <- bridge_read(bridge_ref(sprintf("collect(%s)", bridge_deref(ref))))
    dims <- bridge_eval(sprintf("join(size(%s), \" \")", bridge_deref(ref)))
    dims <- as.integer(strsplit(dims, " ")[[1]])
    if (length(dims) > 1) dim(plain) <- dims
    x <- view_of(ref)
    expect_identical(tarvex_info(x)$type, "BitArray", info = code)
    if (length(plain)) {
      expect_identical(x[length(plain)], plain[length(plain)], info = code)
      expect_identical(x[c(length(plain), 1, NA)], plain[c(length(plain), 1, NA)], info = code)
    }
    expect_false(tarvex_info(x)$materialized, info = code)
    expect_identical(sum(x), sum(plain), info = code)
    expect_identical(x[], plain, info = code)
    r_dataptr(x)
    expect_true(tarvex_info(x)$materialized, info = code)
    expect_identical(x[], plain, info = code)
  }
  expect_error(view_of(bridge_ref("trues(3)"), writeable = TRUE),
               "tarvex: a view of BitArray elements cannot be writeable", fixed = TRUE)
})

# Ranges, by the Julia code that makes them, and what R computes them as.
range_cases <- c("1:10", "0:-3:-20", "Base.OneTo(5)", "1:0", "Int32(3):Int32(7)",
                 "Int32(10):Int32(-4):Int32(-10)", "typemax(Int64)-2:typemax(Int64)",
                 "typemin(Int64):(typemax(Int64) ÷ 2):typemax(Int64)", "0:0.1:1",
                 "-1:0.3:2", "range(0, 1, length = 7)", "1.5:4.5", "LinRange(0, 1, 11)",
                 "LinRange(-2.5, 1e10, 1001)", "range(1e-3, 2e6; step = 0.7)")

test_that("a range is a view that computes the elements collect() gives, of the type R gives them", {
  skip_unless_julia("the stand-in has no ranges")
  for (code in range_cases) {
    ref <- bridge_ref(code)
    plain <- bridge_read(bridge_ref(sprintf("collect(%s)", bridge_deref(ref))))
    x <- view_of(ref)
    expect_identical(x[], plain, info = code)
    if (length(plain)) expect_identical(x[c(length(plain), 1, NA)], plain[c(length(plain), 1, NA)],
                                        info = code)
    expect_identical(tarvex_info(x)$length, as.double(length(plain)), info = code)
    expect_false(tarvex_info(x)$materialized, info = code)
  }
  big <- view_of(bridge_ref("1:10^9"))
  expect_identical(big[c(1, 10^9)], c(1, 1e9))
  expect_identical(tarvex_info(big)$materialized, FALSE)
  expect_identical(tarvex_info(tarvex_frame(bridge_ref("(id = 1:3, x = [1.0, 2.0, 3.0])")))$kind,
                   c("computed", "view"))
  expect_error(view_of(bridge_ref("1:3"), writeable = TRUE),
               "tarvex: a view of a Julia range cannot be writeable", fixed = TRUE)
  expect_error(view_of(bridge_ref("UInt8(1):UInt8(3)")), "collect(r) of it gives a Vector",
               fixed = TRUE)
})

test_that("an Int64 range with int64 = \"integer64\" computes bit64's integer64", {
  skip_unless_julia("the stand-in has no ranges")
  skip_if_not_installed("bit64")
  x <- view_of(bridge_ref("typemax(Int64)-4:2:typemax(Int64)"), int64 = TRUE)
  expect_s3_class(x, "integer64")
  expect_identical(as.character(x), c("9223372036854775803", "9223372036854775805",
                                      "9223372036854775807"))
  expect_error(view_of(bridge_ref("Int32(1):Int32(2)"), int64 = TRUE),
               "int64 = \"integer64\" is for arrays of Int64", fixed = TRUE)
})

test_that("release and collection end the pins of dates, bits and ranges", {
  refs <- list(rt_array("Union{Missing, DateTime}", 3, c(NA, 1, 2)), rt_array("Time", 2, 1))
  if (rt_is_julia()) refs <- c(refs, list(bridge_ref("trues(70)"), bridge_ref("1:5")))
  before <- settled_pins()
  views <- lapply(refs, view_of)
  expect_equal(live_pins() - before, length(refs))
  for (v in views) tarvex_release(v)
  expect_identical(live_pins(), before)
  expect_error(views[[1]][1], access_error, fixed = TRUE)
  views <- lapply(refs, view_of)
  expect_equal(live_pins() - before, length(refs))
  rm(views)
  expect_identical(settled_pins(), before)
})

# DataAPI's reference protocol, as its documentation states it: refarray(A)
# gives integer codes and refpool(A) a pool, indexable by them, such that
# refpool(A)[refarray(A)[i]] is A[i]; refpool(A) is nothing for other
# arrays. Pooled keeps its pool in a vector; ZeroPool is a pool whose
# index 0 is missing (as CategoricalArrays' pools of missing-allowing
# arrays are), Ranked a type whose module says it is ordered.
define_pooled_types <- function() {
  if (bridge_eval("isdefined(Main, :TestPools)") == "true") return(invisible())
  bridge_eval("module DataAPI
    refarray(A::AbstractArray) = A
    refpool(A::AbstractArray) = nothing
  end")
  bridge_eval("module TestPools
    import ..DataAPI
    struct Pooled{T,R<:Integer,P} <: AbstractVector{T}
      refs::Vector{R}
      pool::P
    end
    Pooled(refs::Vector{R}, pool) where {R} = Pooled{eltype(pool),R,typeof(pool)}(refs, pool)
    Base.size(p::Pooled) = size(p.refs)
    Base.getindex(p::Pooled, i::Int) = p.pool[p.refs[i]]
    DataAPI.refarray(p::Pooled) = p.refs
    DataAPI.refpool(p::Pooled) = p.pool
    struct ZeroPool{T}
      levels::Vector{T}
    end
    Base.firstindex(p::ZeroPool) = 0
    Base.lastindex(p::ZeroPool) = length(p.levels)
    Base.getindex(p::ZeroPool, i::Int) = i == 0 ? missing : p.levels[i]
    Base.eltype(::Type{ZeroPool{T}}) where {T} = Union{Missing,T}
    isordered(p::Pooled) = false
    module Ranks
      import ...DataAPI
      struct Ranked <: AbstractVector{String}
        refs::Vector{UInt8}
      end
      Base.size(r::Ranked) = size(r.refs)
      Base.getindex(r::Ranked, i::Int) = [\"low\", \"mid\", \"high\"][r.refs[i]]
      DataAPI.refarray(r::Ranked) = r.refs
      DataAPI.refpool(r::Ranked) = [\"low\", \"mid\", \"high\"]
      isordered(r::Ranked) = true
    end
  end")
}

# Categorical arrays by the Julia code that makes them, and the factor each stands for.
pooled_cases <- list(
  list(code = "TestPools.Pooled(UInt32[2, 1, 2, 3], [\"a\", \"b\", \"c\"])",
       r = factor(c("b", "a", "b", "c"))),
  list(code = "TestPools.Pooled(UInt8[3, 3, 1], [\"z\", \"y\", \"x\"])",
       r = factor(c("x", "x", "z"), levels = c("z", "y", "x"))),
  # missing at the start, the end and everywhere: pool index 0
  list(code = "TestPools.Pooled(UInt32[0, 1, 2, 0], TestPools.ZeroPool([\"lo\", \"hi\"]))",
       r = factor(c(NA, "lo", "hi", NA), levels = c("lo", "hi"))),
  list(code = "TestPools.Pooled(UInt16[0, 0, 0], TestPools.ZeroPool([\"only\"]))",
       r = factor(c(NA, NA, NA), levels = "only")),
  # a missing pool entry in the middle is NA, not a level; levels that are not strings
  list(code = "TestPools.Pooled(Int64[1, 2, 3, 2], Any[1.5, missing, 3])",
       r = factor(c("1.5", NA, "3", NA), levels = c("1.5", "3"))),
  list(code = "TestPools.Pooled(Int32[], String[])", r = factor(character())),
  list(code = "TestPools.Ranks.Ranked(UInt8[3, 1, 2])",
       r = factor(c("high", "low", "mid"), levels = c("low", "mid", "high"), ordered = TRUE))
)

test_that("a categorical array reads as a factor over its reference codes, its pool as levels", {
  skip_unless_julia("the stand-in has no DataAPI")
  define_pooled_types()
  for (case in pooled_cases) {
    ref <- bridge_ref(case$code)
    x <- view_of(ref)
    expect_identical(levels(x), levels(case$r), info = case$code)
    if (length(case$r)) expect_identical(x[length(x):1], rev(case$r), info = case$code)
    expect_false(tarvex_info(x)$materialized, info = case$code)
    expect_identical(x[], case$r, info = case$code)
    expect_identical(table(x, useNA = "ifany", dnn = NULL), table(case$r, useNA = "ifany", dnn = NULL),
                     info = case$code)
    expect_identical(as.character(x), as.character(case$r), info = case$code)
  }
  # Julia relabelling the codes shows at once
  ref <- bridge_ref("TestPools.Pooled(UInt32[1, 2], [\"a\", \"b\"])")
  x <- view_of(ref)
  bridge_eval(sprintf("%s.refs[1] = 2", bridge_deref(ref)))
  expect_identical(as.character(x[1:2]), c("b", "b"))
  # a level Julia adds later is not among the view's levels: its code reads as NA
  bridge_eval(sprintf("push!(%s.pool, \"c\"); %s.refs[1] = 3", bridge_deref(ref), bridge_deref(ref)))
  expect_identical(x[1:2], factor(c(NA, "b"), levels = c("a", "b")))
  # a frame column
  df <- tarvex_frame(bridge_ref(sprintf("(g = %s, n = [1.0, 2.0, 3.0, 4.0])", pooled_cases[[1]]$code)))
  expect_identical(df$g, pooled_cases[[1]]$r)
  expect_identical(tarvex_info(df)$kind, c("converted view", "view"))
  expect_error(view_of(bridge_ref("TestPools.Pooled(UInt32[1], [\"a\"])"), writeable = TRUE),
               "cannot be writeable", fixed = TRUE)
})

test_that("a Vector of rows is a frame of strided views into its memory, one column a field", {
  skip_unless_julia("the stand-in has no row types")
  bridge_eval("struct TestRow; x::Float64; k::Int32; flag::Bool; day::Dates.Date; end")
  cases <- list(
    named = "[(x = i / 2, n = i, ok = isodd(i), at = Dates.DateTime(2020) + Dates.Hour(i)) for i in 1:5]",
    struct = "[TestRow(i, -i, iseven(i), Dates.Date(2000, 1, i)) for i in 1:7]",
    # a ComplexF64 in a row of 24 bytes has no stride in its own elements
    odd = "[(z = complex(Float64(i), -i), k = Int64(i)) for i in 1:3]",
    empty = "NamedTuple{(:a, :b),Tuple{Float64,Int32}}[]",
    long = "[(a = Float64(i), b = i % Int32) for i in 1:10^6]"
  )
  for (name in names(cases)) {
    ref <- bridge_ref(cases[[name]])
    df <- tarvex_frame(ref)
    fields <- strsplit(bridge_eval(sprintf("join(fieldnames(eltype(%s)), \" \")", bridge_deref(ref))),
                       " ")[[1]]
    expect_identical(names(df), fields, info = name)
    for (f in fields) {
      plain <- view_of(bridge_ref(sprintf("[getfield(r, :%s) for r in %s]", f, bridge_deref(ref))))[]
      expect_identical(df[[f]][], plain, info = paste(name, f))
    }
    expect_identical(nrow(df), as.integer(bridge_eval(sprintf("length(%s)", bridge_deref(ref)))),
                     info = name)
    kinds <- tarvex_info(df)$kind
    expect_true(all(kinds %in% c("converted view", "view")), info = name)
  }
  df <- tarvex_frame(bridge_ref(cases$struct))
  expect_identical(tarvex_info(df)$kind, rep("converted view", 4))
  expect_identical(vapply(df, function(col) class(col)[1], ""),
                   c(x = "numeric", k = "integer", flag = "logical", day = "Date"))
})

test_that("a categorical column reaches R through the DataAPI package Julia loaded", {
  skip_unless_julia("the stand-in has no DataAPI")
  # DataFrames users have DataAPI as a package, not a module of Main: a
  # module registered under its name and UUID, as `using DataAPI` does.
  got <- in_fresh_bound_r(function() {
    rt_eval("const DataAPIPackage = Module(:DataAPI)
      Core.eval(DataAPIPackage, :(refarray(A::AbstractArray) = A))
      Core.eval(DataAPIPackage, :(refpool(A::AbstractArray) = nothing))
      module CatPackage
        import ..DataAPIPackage
        struct Cat <: AbstractVector{String}; refs::Vector{UInt32}; pool::Vector{String}; end
        Base.size(c::Cat) = size(c.refs)
        Base.getindex(c::Cat, i::Int) = c.pool[c.refs[i]]
        DataAPIPackage.refarray(c::Cat) = c.refs
        DataAPIPackage.refpool(c::Cat) = c.pool
      end")
    table <- rt_eval_ref("(g = CatPackage.Cat(UInt32[2, 1, 2], [\"lo\", \"hi\"]), n = [1.0, 2.0, 3.0])")
    unloaded <- tarvex::tarvex_frame(table)
    rt_eval(paste0("Base.loaded_modules[Base.PkgId(Base.UUID(\"9a962f9c-6df0-11e9-0e5d-c546b8b5ee8a\"), ",
                   "\"DataAPI\")] = DataAPIPackage"))
    loaded <- tarvex::tarvex_frame(table)
    list(unloaded = unloaded$g, unloaded_kind = tarvex::tarvex_info(unloaded)$kind[1],
         loaded = loaded$g[], loaded_kind = tarvex::tarvex_info(loaded)$kind[1])
  })
  expect_identical(got$unloaded, c("hi", "lo", "hi"))       # its strings, copied
  expect_identical(got$unloaded_kind, "copy")
  expect_identical(got$loaded, factor(c("hi", "lo", "hi"), levels = c("lo", "hi")))
  expect_identical(got$loaded_kind, "converted view")
})

test_that("a column tarvex cannot view in place is Julia's copy, read-only; the table stays Julia's", {
  skip_unless_julia("the stand-in has no index views")
  # The columns of a SubDataFrame (view(df, rows, :), a group of groupby())
  # are views through an index vector, as these are.
  bridge_eval("tc_x = [1.0, 2.0, 3.0, 4.0, 5.0]; tc_m = [1.0, missing, 3.0, 4.0]")
  ref <- bridge_ref("(x = view(tc_x, [5, 1, 3]), m = view(tc_m, 1:3),
                      k = view(Int64[10, 20, 30, 40], [2, 2, 4]), b = view(trues(4), [1, 3, 4]),
                      s = view([\"a\", \"b\", \"c\"], [3, 1, 2]), n = [7.0, 8.0, 9.0])")
  before <- settled_pins()
  df <- tarvex_frame(ref, writeable = TRUE)
  expect_identical(lapply(df, function(col) col[]),
                   list(x = c(5, 1, 3), m = c(1, NA, 3), k = c(20, 20, 40), b = rep(TRUE, 3),
                        s = c("c", "a", "b"), n = c(7, 8, 9)))
  expect_identical(tarvex_info(df)$kind, c(rep("copy", 5), "writeable view"))
  expect_equal(live_pins() - before, 5)      # the strings are R's copy
  # the table's own arrays are Julia's to change
  expect_identical(bridge_eval("(push!(tc_x, 6.0); push!(tc_m, 5.0); length(tc_x) + length(tc_m))"),
                   "11")
  tarvex_release(df)
  expect_identical(live_pins(), before)
  # a write stays in R
  df <- tarvex_frame(ref, writeable = TRUE)
  expect_silent(df$x[1] <- 0)
  expect_identical(df$x, c(0, 1, 3))
  expect_identical(bridge_eval("tc_x[5]"), "5.0")
  # and a single array through an index vector is still refused, saying what to do
  expect_error(view_of(bridge_ref("view(tc_x, [2, 1])")), "copy(view(A, idx))", fixed = TRUE)
})

test_that("tarvex_set() into a column that is Julia's copy is refused: the write would not reach the table", {
  m <- rt_array("Union{Missing, Float64}", 6, c(1, NA, 3:6))
  k <- rt_array("Union{Missing, Int64}", 6, 1:6)
  ref <- rt_table(list(m = rt_view(m, 2:4), k = rt_view(k, 2:4)))
  int64s <- if (requireNamespace("bit64", quietly = TRUE)) c("double", "integer64") else "double"
  for (int64 in int64s) {
    df <- tarvex_frame(ref, writeable = TRUE, int64 = int64)
    expect_identical(tarvex_info(df)$kind, c("copy", "copy"), info = int64)
    for (col in c("m", "k")) {
      expect_error(tarvex_set(df[[col]], 1, 0),
                   "^tarvex: cannot write into this column: it views Julia's copy", info = col)
    }
    expect_identical(df$m[], c(NA, 3, 4))
    tarvex_release(df)
  }
  expect_identical(rt_read(m), c(1, NA, 3:6))
  expect_identical(rt_read(k), as.double(1:6))
  # R's collection ends the pins of Julia's copies as it does any view's
  pins <- settled_pins()
  df <- tarvex_frame(ref)
  expect_equal(live_pins() - pins, 2)
  rm(df)
  expect_identical(settled_pins(), pins)
})

test_that("a Vector of rows with a field tarvex cannot view says how to make a table of it", {
  skip_unless_julia("the stand-in has no row types")
  rows <- "[(a = 1.0, s = \"x\"), (a = 2.0, s = missing)]"
  advice <- "(; (k => getfield.(v, k) for k in fieldnames(eltype(v)))...) of it"
  expect_error(tarvex_frame(rt_eval_ref(rows)), advice, fixed = TRUE)
  df <- tarvex_frame(rt_eval_ref(sprintf("let v = %s; %s; end", rows, sub(" of it$", "", advice))))
  expect_identical(lapply(df, function(col) col[]), list(a = c(1, 2), s = c("x", NA)))
  expect_identical(tarvex_info(df)$kind, c("view", "converted view"))
})

test_that("a row table's columns pin its Vector: Julia cannot resize it until they end", {
  skip_unless_julia("the stand-in has no row types")
  ref <- bridge_ref("[(a = Float64(i), b = i) for i in 1:4]")
  before <- settled_pins()
  df <- tarvex_frame(ref)
  expect_equal(live_pins() - before, 2)
  rows <- bridge_deref(ref)
  grown <- tryCatch(bridge_eval(sprintf("for i in 1:1000; push!(%s, (a = 0.0, b = 0)); end", rows)),
                    error = conditionMessage)
  # either Julia refuses, or the view keeps reading the memory it pinned
  expect_identical(df$a[], c(1, 2, 3, 4))
  expect_identical(df$b[], c(1, 2, 3, 4))
  tarvex_release(df)
  expect_identical(live_pins(), before)
  df <- tarvex_frame(ref)
  rm(df)
  expect_identical(settled_pins(), before)
})

# A Julia table of every new kind of column, n rows: dates with missing values at
# the start and the end, a BitVector, a range, a categorical column with missing
# values everywhere, and Float64.
new_kinds_table <- function(n) {
  define_pooled_types()
  bridge_ref(sprintf(paste(
    "let n = %d; (id = 1:n, x = [Float64((i * 7) %% 11) for i in 1:n],",
    "d = [i == 1 || i == n ? missing : Dates.Date(2020, 1, 1) + Dates.Day(i %% 5) for i in 1:n],",
    "t = [Dates.DateTime(2021) + Dates.Millisecond(i * 1001) for i in 1:n],",
    "flag = BitVector([i %% 3 == 0 for i in 1:n]),",
    "g = TestPools.Pooled(UInt32[i %% 4 for i in 1:n], TestPools.ZeroPool([\"a\", \"b\", \"c\"])),",
    "s = [Dates.Time(0) + Dates.Second(i) for i in 1:n]) end"), n))
}
plain_copy <- function(df) {
  p <- df
  for (j in seq_along(p)) p[[j]] <- df[[j]][]
  p
}

test_that("R's data-frame functions give on a frame of the new kinds what they give on a copy", {
  skip_unless_julia("the stand-in has no BitVectors, ranges or categorical arrays")
  ref <- new_kinds_table(12)
  df <- tarvex_frame(ref)
  expect_identical(tarvex_info(df)$kind, c("computed", "view", rep("converted view", 5)))
  p <- plain_copy(df)
  expect_false(any(vapply(p, is_tarvex, NA)))
  expect_identical(vapply(p, function(col) class(col)[1], ""),
                   c(id = "numeric", x = "numeric", d = "Date", t = "POSIXct", flag = "logical",
                     g = "factor", s = "difftime"))
  expect_identical(summary(tarvex_frame(ref)), summary(p))
  expect_identical(subset(tarvex_frame(ref), flag & !is.na(g)), subset(p, flag & !is.na(g)))
  expect_identical(aggregate(x ~ g, tarvex_frame(ref), sum), aggregate(x ~ g, p, sum))
  expect_identical(merge(tarvex_frame(ref), p[3:5, c("id", "x")], by = "id"),
                   merge(p, p[3:5, c("id", "x")], by = "id"))
  df <- tarvex_frame(ref)
  expect_identical(df[order(df$g, df$d, -df$id), ], p[order(p$g, p$d, -p$id), ])
  expect_identical(split(tarvex_frame(ref)$x, tarvex_frame(ref)$g), split(p$x, p$g))
  df <- tarvex_frame(ref)
  expect_identical(table(df$g, df$flag, useNA = "ifany"), table(p$g, p$flag, useNA = "ifany"))
  expect_identical(as.matrix(tarvex_frame(ref)), as.matrix(p))
  file <- withr::local_tempfile(fileext = ".csv")
  write.csv(tarvex_frame(ref), file, row.names = FALSE)
  expect_identical(read.csv(file), {
    write.csv(p, file, row.names = FALSE)
    read.csv(file)
  })
  saved <- withr::local_tempfile(fileext = ".rds")
  saveRDS(tarvex_frame(ref), saved)
  expect_identical(callr::r(function(file) readRDS(file), list(saved)), p)
})

test_that("frames of the new kinds: empty, 10^6 rows, and every pin ended by release or collection", {
  skip_unless_julia("the stand-in has no BitVectors, ranges or categorical arrays")
  empty <- tarvex_frame(new_kinds_table(0))
  expect_identical(nrow(empty), 0L)
  expect_identical(plain_copy(empty), plain_copy(empty)[0, ])
  ref <- new_kinds_table(10^6)
  before <- settled_pins()
  df <- tarvex_frame(ref)
  expect_equal(live_pins() - before, 7)
  expect_false(any(tarvex_info(df)$materialized))
  expect_identical(df$id[c(1, 10^6)], c(1, 1e6))
  expect_identical(sum(df$flag), 333333L)
  expect_identical(as.vector(table(df$g, useNA = "ifany")), c(250000L, 250000L, 250000L, 250000L))
  expect_identical(sum(is.na(df$d)), 2L)
  expect_identical(format(df$t[10^6]), "2021-01-12 14:03:20")
  tarvex_release(df)
  expect_identical(live_pins(), before)
  df <- tarvex_frame(ref)
  rm(df)
  expect_identical(settled_pins(), before)
})

test_that("Julia growing or shrinking what a new kind of view pins never frees memory under it", {
  skip_unless_julia("the stand-in has no BitVectors, categorical arrays or row types")
  define_pooled_types()
  # the Julia object, the operation on it (`a` is the object), and the vector it changes
  cases <- list(
    bits = list(code = "BitVector([isodd(i) for i in 1:100])",
                grow = "for i in 1:10^5; push!(a, true); end", shrink = "resize!(a, 1)"),
    pooled = list(code = "TestPools.Pooled(UInt32[i % 3 + 1 for i in 1:100], [\"a\", \"b\", \"c\"])",
                  grow = "append!(a.refs, ones(UInt32, 10^5))", shrink = "empty!(a.refs)"),
    rows = list(code = "[(a = Float64(i), b = i) for i in 1:100]",
                grow = "for i in 1:10^5; push!(a, (a = 0.0, b = 0)); end", shrink = "empty!(a)"),
    dates = list(code = "[Dates.Date(2000) + Dates.Day(i) for i in 1:100]",
                 grow = "append!(a, fill(Dates.Date(1), 10^5))", shrink = "resize!(a, 0)")
  )
  for (name in names(cases)) for (op in c("grow", "shrink")) {
    case <- cases[[name]]
    ref <- bridge_ref(case$code)
    x <- if (name == "rows") tarvex_frame(ref)$a else view_of(ref)
    expected <- x[]
    code <- sprintf("let a = %s; %s; end; GC.gc(); [fill(0xff, 10^4) for _ in 1:100]; nothing",
                    bridge_deref(ref), case[[op]])
    tryCatch(bridge_eval(code), error = function(e) NULL)   # Julia may refuse
    expect_identical(x[], expected, info = paste(name, op))
  }
})

test_that("allow_resize! of a BitVector or categorical array, or of its memory, waits for its views", {
  skip_unless_julia("the stand-in has no BitVectors or categorical arrays")
  define_pooled_types()
  # the array (as a table's column is at hand) or the memory a view reads;
  # then Julia code that grows that memory
  cases <- list(bits = list(code = "trues(70)", memory = "%s.chunks", grow = "append!(%s, trues(100))"),
                pooled = list(code = "TestPools.Pooled(UInt32[1, 2, 1], [\"a\", \"b\"])",
                              memory = "%s.refs", grow = "push!(%s.refs, 1)"))
  for (name in names(cases)) {
    for (target in c(cases[[name]]$memory, "%s")) {
      info <- paste(name, target)
      ref <- bridge_ref(cases[[name]]$code)
      allow <- sprintf("TarvexSupport.allow_resize!(%s); nothing", sprintf(target, bridge_deref(ref)))
      x <- view_of(ref)
      expect_error(bridge_eval(allow), "a tarvex view of this Vector is still live", fixed = TRUE,
                   info = info)
      expect_error(bridge_eval(sprintf(cases[[name]]$grow, bridge_deref(ref))), "shared data",
                   info = info)
      release(x)
      expect_error(bridge_eval(allow), NA, info = info)
      expect_error(bridge_eval(sprintf(cases[[name]]$grow, bridge_deref(ref))), NA, info = info)
    }
  }
  # a range has nothing to let; another array is refused, naming what it takes
  expect_identical(bridge_eval("TarvexSupport.allow_resize!(1:3)"), "1:3")
  expect_error(bridge_eval("TarvexSupport.allow_resize!(view([1.0, 2.0], 1:2))"),
               "TarvexSupport.allow_resize! takes", fixed = TRUE)
})

test_that("a table R viewed takes Julia's new rows once its frame is released and its columns let resize", {
  skip_unless_julia("the stand-in has no BitVectors or categorical arrays")
  define_pooled_types()
  # 64 rows: the BitVector's next row needs a new chunk
  ref <- bridge_ref(paste0("(x = collect(1.0:64.0), s = [isodd(i) ? \"a\" : missing for i in 1:64], ",
                           "b = trues(64), d = Dates.Date(2020, 1, 1) .+ Dates.Day.(0:63), ",
                           "g = TestPools.Pooled(UInt32.(1 .+ isodd.(1:64)), [\"u\", \"v\"]), id = 1:64)"))
  t <- bridge_deref(ref)
  # a row for each column but the range; the categorical one takes a code
  add_row <- sprintf(paste0("let t = %s; push!(t.x, 65.0); push!(t.s, \"c\"); push!(t.b, false); ",
                            "push!(t.d, Dates.Date(2020, 3, 5)); push!(t.g.refs, 1); length(t.x) end"), t)
  df <- tarvex_frame(ref)
  expect_identical(df$g[1:2], factor(c("v", "u")))
  for (col in c("x", "s", "b", "d", "g.refs")) {
    expect_error(bridge_eval(sprintf("push!(%s.%s, %s[end])", t, col, sprintf("%s.%s", t, col))),
                 "shared data", info = col)
  }
  tarvex_release(df)
  bridge_eval(sprintf("foreach(TarvexSupport.allow_resize!, %s); nothing", t))
  expect_identical(bridge_eval(add_row), "65")
  grown <- tarvex_frame(bridge_ref(sprintf(paste0("let t = %s; (x = t.x[63:65], s = t.s[63:65], ",
    "b = t.b[63:65], d = t.d[63:65], g = TestPools.Pooled(t.g.refs[63:65], t.g.pool)) end"), t)))
  expect_identical(grown$x[], c(63, 64, 65))
  expect_identical(grown$s[], c("a", NA, "c"))
  expect_identical(grown$b[], c(TRUE, TRUE, FALSE))
  expect_identical(grown$d[], as.Date(c("2020-03-03", "2020-03-04", "2020-03-05")))
  expect_identical(grown$g[], factor(c("v", "u", "u")))
})
