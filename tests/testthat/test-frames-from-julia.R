bind_runtime()

# Every column type: the values written to Julia, what R reads, and the
# kind of column (writeable = FALSE; with TRUE, "view" becomes "writeable
# view").
column_types <- list(
  Float64 = list(values = c(1.5, -2, 0), r = c(1.5, -2, 0), kind = "view"),
  Int32 = list(values = c(7, -1, 0), r = c(7L, -1L, 0L), kind = "view"),
  ComplexF64 = list(values = c(1i, 2, -3 + 1i), r = c(1i, 2, -3 + 1i), kind = "view"),
  UInt8 = list(values = c(0, 255, 7), r = as.raw(c(0, 255, 7)), kind = "view"),
  Float32 = list(values = c(0.5, 2, -4), r = c(0.5, 2, -4), kind = "converted view"),
  Int64 = list(values = c(2^40, -5, 0), r = c(2^40, -5, 0), kind = "converted view"),
  Bool = list(values = c(1, 0, 1), r = c(TRUE, FALSE, TRUE), kind = "converted view"),
  Int8 = list(values = c(-128, 127, 0), r = c(-128L, 127L, 0L), kind = "converted view"),
  Int16 = list(values = c(-3, 300, 0), r = c(-3L, 300L, 0L), kind = "converted view"),
  UInt16 = list(values = c(65535, 1, 0), r = c(65535L, 1L, 0L), kind = "converted view"),
  UInt32 = list(values = c(4294967295, 1, 0), r = c(4294967295, 1, 0), kind = "converted view"),
  ComplexF32 = list(values = c(0.5i, 1, 2), r = c(0.5i, 1, 2), kind = "converted view"),
  "Union{Missing, Float64}" = list(values = c(NA, 1, 2), r = c(NA, 1, 2), kind = "converted view"),
  "Union{Missing, Int64}" = list(values = c(1, NA, 2), r = c(1, NA, 2), kind = "converted view"),
  "Union{Missing, Int32}" = list(values = c(1, 2, NA), r = c(1L, 2L, NA), kind = "converted view"),
  "Union{Missing, Bool}" = list(values = c(NA, 1, NA), r = c(NA, TRUE, NA), kind = "converted view"),
  "Union{Missing, ComplexF64}" = list(values = c(1i, NA, 0), r = c(1i, NA_complex_, 0), kind = "converted view")
)

# A table of one column of each type, plus columns of strings (views),
# Symbols (copies) and strings with missing values (views), and the plain
# R data frame it stands for.
all_types_table <- function(type = "NamedTuple") {
  cols <- lapply(names(column_types), function(t) rt_array(t, 3, column_types[[t]]$values))
  names(cols) <- names(column_types)
  cols$String <- rt_strings(c("a", "b\u00e9", ""))
  cols$Symbol <- rt_strings(c("x", "y", "z"), symbol = TRUE)
  cols[["Union{Missing, String}"]] <- rt_strings(c(NA, "q", NA))
  plain <- lapply(column_types, `[[`, "r")
  plain$String <- c("a", "b\u00e9", "")
  plain$Symbol <- c("x", "y", "z")
  plain[["Union{Missing, String}"]] <- c(NA, "q", NA)
  list(ref = rt_table(cols, type), cols = cols,
       plain = structure(plain, class = "data.frame", row.names = c(NA, -3L)))
}

# The kinds and types of the three columns of text of all_types_table().
text_kinds <- c("converted view", "copy", "converted view")

text_types <- c("String", NA, "Union{Missing, String}")

test_that("every column type reads as R reads it, viewed, converted or copied", {
  for (type in c("NamedTuple", "TestTable")) {
    t <- all_types_table(type)
    df <- tarvex_frame(t$ref)
    expect_identical(df, t$plain, info = type)
    expect_identical(.row_names_info(df, 0L), c(NA, -3L), info = type)
    info <- tarvex_info(df)
    expect_identical(info$column, names(t$plain))
    expect_identical(info$kind, c(unname(vapply(column_types, `[[`, "", "kind")), text_kinds),
                     info = type)
    expect_identical(info$type, c(names(column_types), text_types), info = type)
    expect_identical(info$released, rep(FALSE, ncol(df)))
    expect_identical(unname(vapply(df, is_tarvex, NA)), !is.na(info$type), info = type)
    # R's own strings, in UTF-8, viewed or copied
    expect_identical(Encoding(df$String), c("unknown", "UTF-8", "unknown"))
    expect_identical(Encoding(df$Symbol), rep("unknown", 3))
  }
})

test_that("writeable = TRUE makes writeable the columns R can write in place, and only those", {
  t <- all_types_table()
  df <- tarvex_frame(t$ref, writeable = TRUE)
  kinds <- tarvex_info(df)$kind
  direct <- names(column_types)[vapply(column_types, `[[`, "", "kind") == "view"]
  expect_identical(kinds[names(df) %in% direct], rep("writeable view", length(direct)))
  expect_identical(kinds[!names(df) %in% direct],
                   c(rep("converted view", sum(!names(column_types) %in% direct)), text_kinds))
  tarvex_set(df$Float64, 2, 42)
  expect_identical(rt_read(t$cols$Float64), c(1.5, 42, 0))
  expect_identical(df$Float64, c(1.5, 42, 0))
  expect_error(tarvex_set(df$Int64, 1, 0), 'int64 = "integer64") writes them in place', fixed = TRUE)
  # tarvex_info() left the columns unshared: R's own assignment writes in
  # place; once the column is shared, R copies it, and says so
  df$Int32[1] <- 99L
  expect_identical(rt_read(t$cols$Int32), c(99L, -1L, 0L))
  expect_true(is_tarvex(df$Int32))
  alias <- df$Int32
  expect_warning(df$Int32[1] <- 5L, class = "tarvex_copied")
  expect_identical(rt_read(t$cols$Int32), c(99L, -1L, 0L))
  expect_false(is_tarvex(df$Int32))
  # Julia's writes show in the frame
  rt_write(t$cols$Float64, 1, -1)
  expect_identical(df$Float64[1], -1)
  expect_error(tarvex_frame(t$ref, writeable = NA), "'writeable' must be TRUE or FALSE")
})

test_that("int64 = \"integer64\" shows Int64 columns as bit64's integer64", {
  skip_if_not_installed("bit64")
  ref <- rt_table(list(id = rt_array("Int64", 3, c(2^53 + 2, -1, 0)),
                       m = rt_array("Union{Missing, Int64}", 3, c(NA, 5, 6)),
                       x = rt_array("Float64", 3, 1:3)))
  df <- tarvex_frame(ref, writeable = TRUE, int64 = "integer64")
  expect_s3_class(df$id, "integer64")
  expect_identical(as.character(df$id), c("9007199254740994", "-1", "0"))
  expect_identical(as.character(df$m), c(NA, "5", "6"))
  expect_identical(tarvex_info(df)$kind, c("writeable view", "converted view", "writeable view"))
  expect_identical(df$x, c(1, 2, 3))
})

test_that("any object whose properties are vectors of one length is a table, a Tuple too", {
  skip_if_not(rt_is_julia(), "a Tuple is Julia's own")
  df <- tarvex_frame(bridge_ref("([1.0, 2.0], [3, 4])"))
  expect_identical(names(df), c("1", "2"))
  expect_identical(df[[1]], c(1, 2))
  expect_identical(df[[2]], c(3, 4))
  tarvex_release(df)
})

test_that("missing values at the start, the end, everywhere and nowhere", {
  cases <- list(start = c(NA, 1, 2, 3), end = c(1, 2, 3, NA), all = rep(NA_real_, 4),
                none = c(1, 2, 3, 4), alternate = c(NA, 2, NA, 4))
  for (case in names(cases)) {
    v <- cases[[case]]
    strings <- ifelse(is.na(v), NA_character_, paste0("s", v))
    ref <- rt_table(list(x = rt_array("Union{Missing, Float64}", 4, v),
                         i = rt_array("Union{Missing, Int32}", 4, v),
                         s = rt_strings(strings)))
    df <- tarvex_frame(ref)
    expect_identical(df$x, v, info = case)
    expect_identical(df$i, as.integer(v), info = case)
    expect_identical(df$s, strings, info = case)
    expect_identical(anyNA(df$x), anyNA(v), info = case)
    expect_identical(sum(df$x, na.rm = TRUE), sum(v, na.rm = TRUE), info = case)
    expect_identical(complete.cases(df), !is.na(v), info = case)
  }
})

test_that("empty tables, tables without rows and one-column tables", {
  df <- tarvex_frame(rt_table(list()))
  expect_identical(df, data.frame())
  df <- tarvex_frame(rt_table(list(x = rt_array("Float64", 0), s = rt_strings(character()))))
  expect_identical(df, data.frame(x = numeric(), s = character()))
  expect_identical(tarvex_info(df)$kind, c("view", "converted view"))
  df <- tarvex_frame(rt_table(list(only = rt_array("Int32", 4, 4:1))), writeable = TRUE)
  expect_identical(df, data.frame(only = 4:1))
  expect_identical(tarvex_info(df)$kind, "writeable view")
})

test_that("column names are Julia's, whatever R would make of them", {
  cols <- list(rt_array("Float64", 2, 1:2), rt_array("Float64", 2, 3:4),
               rt_strings(c("u", "v")), rt_array("Int32", 2, 5:6))
  names(cols) <- c("a b", "na\u00efve", "if", "x.1")
  df <- tarvex_frame(rt_table(cols, "TestTable"))
  expect_identical(names(df), c("a b", "na\u00efve", "if", "x.1"))
  expect_identical(df[["a b"]], c(1, 2))
  expect_identical(df[["if"]], c("u", "v"))
})

test_that("a million rows", {
  n <- 1e6
  ref <- rt_table(list(x = rt_array("Float64", n, c(1, 2, 3, 4)),
                       m = rt_array("Union{Missing, Float64}", n, c(1, NA)),
                       s = rt_strings(c("a", NA, "b", "c"), times = n / 4)))
  df <- tarvex_frame(ref)
  expect_identical(nrow(df), as.integer(n))
  expect_identical(sum(df$x), 2.5 * n)
  expect_identical(sum(df$m, na.rm = TRUE), n / 2)
  expect_identical(sum(is.na(df$m)), as.integer(n / 2))
  expect_identical(table(df$s, useNA = "ifany"),
                   table(rep(c("a", NA, "b", "c"), n / 4), useNA = "ifany"))
  expect_identical(df[n - 1, ], data.frame(x = 3, m = 1, s = "b", row.names = as.integer(n - 1)))
})

test_that("R's own data frame functions give what they give on a plain copy", {
  t <- mixed_table()
  df <- tarvex_frame(t$ref)
  p <- t$plain
  expect_identical(df, p)
  expect_identical(summary(tarvex_frame(t$ref)), summary(p))
  expect_identical(subset(df, x > 10 & !is.na(m), select = c(x, name)),
                   subset(p, x > 10 & !is.na(m), select = c(x, name)))
  expect_identical(aggregate(x ~ g, data = df, FUN = mean), aggregate(x ~ g, data = p, FUN = mean))
  expect_identical(aggregate(cbind(x, m) ~ name, data = df, FUN = sum),
                   aggregate(cbind(x, m) ~ name, data = p, FUN = sum))
  lookup <- data.frame(g = 1:3, label = c("one", "two", "three"))
  expect_identical(merge(df, lookup), merge(p, lookup))
  expect_identical(merge(df, df[1:5, ], by = "k"), merge(p, p[1:5, ], by = "k"))
  expect_equal(coef(lm(x ~ m + g, data = df)), coef(lm(x ~ m + g, data = p)), tolerance = 0)
  expect_identical(order(df$g, -df$x), order(p$g, -p$x))
  expect_identical(df[order(df$name, df$x), ], p[order(p$name, p$x), ])
  expect_identical(split(df, df$g), split(p, p$g))
  expect_identical(split(df$x, df$name), split(p$x, p$name))
  expect_identical(table(df$g, df$flag), table(p$g, p$flag))
  expect_identical(as.matrix(df[c("x", "g", "m")]), as.matrix(p[c("x", "g", "m")]))
  expect_identical(do.call(rbind, list(df, df)), do.call(rbind, list(p, p)))
  expect_identical(transform(df, y = x * 2), transform(p, y = x * 2))
  expect_identical(unique(df[c("g", "flag")]), unique(p[c("g", "flag")]))
  expect_identical(with(df, tapply(x, g, max)), with(p, tapply(x, g, max)))
  file <- withr::local_tempfile(fileext = ".csv")
  write.csv(tarvex_frame(t$ref), file, row.names = FALSE)
  expect_identical(read.csv(file), {
    write.csv(p, file, row.names = FALSE)
    read.csv(file)
  })
})

test_that("releasing a frame ends every pin of its views; so does collecting it", {
  t <- mixed_table()
  before <- settled_pins()
  df <- tarvex_frame(t$ref)
  expect_identical(live_pins() - before, 6)
  expect_null(tarvex_release(df))
  expect_identical(live_pins(), before)
  info <- tarvex_info(df)
  expect_identical(info$released, rep(TRUE, 6))
  expect_error(df$x[1], "this object was released", fixed = TRUE)
  expect_error(df$name[1], "this object was released", fixed = TRUE)
  expect_null(tarvex_release(df))            # again: nothing left to release
  df <- tarvex_frame(t$ref)
  expect_identical(live_pins() - before, 6)
  rm(df)
  expect_identical(settled_pins(), before)
  # a column R made materialized holds no pin: release leaves its copy
  df <- tarvex_frame(t$ref)
  expect_identical(df$k + 1, t$plain$k + 1)
  expect_identical(tarvex_info(df)$materialized, c(FALSE, FALSE, FALSE, FALSE, TRUE, FALSE))
  tarvex_release(df)
  expect_identical(settled_pins(), before)
  info <- tarvex_info(df)
  expect_identical(info$released, c(TRUE, TRUE, TRUE, TRUE, FALSE, TRUE))
  expect_identical(df$k, t$plain$k)
})

test_that("a frame costs two calls into Julia and its release one, whatever its columns", {
  skip_unless_standin()
  kinds <- list(function() rt_array("Float64", 4, 1:4), function() rt_array("Int32", 4, 1:4),
                function() rt_array("Union{Missing, Float64}", 4, c(1, NA, 3, 4)),
                function() rt_strings(c("a", NA, "c", "d")), function() rt_array("Int64", 4, 1:4),
                function() rt_view(rt_array("Float64", c(3, 4), 1:12), 2, TRUE))
  for (n in c(1, 6, 40)) {
    cols <- lapply(seq_len(n), function(k) kinds[[(k - 1) %% length(kinds) + 1]]())
    names(cols) <- paste0("c", seq_len(n))
    ref <- rt_table(cols)
    pins <- settled_pins()
    calls <- count_of("jl_call1")
    df <- tarvex_frame(ref)
    expect_identical(count_of("jl_call1") - calls, 2, info = n)
    expect_equal(live_pins() - pins, sum(vapply(df, is_tarvex, NA)), info = n)
    expect_identical(df$c1, c(1, 2, 3, 4))
    calls <- count_of("jl_call1")
    tarvex_release(df)
    expect_identical(count_of("jl_call1") - calls, 1, info = n)
    expect_identical(live_pins(), pins, info = n)
    # collected whole, the frame's views end their pins in one call
    df <- tarvex_frame(ref)
    calls <- count_of("jl_call1")
    rm(df)
    gc()
    expect_identical(count_of("jl_call1") - calls, 1, info = n)
    expect_identical(live_pins(), pins, info = n)
  }
})

test_that("a column kept after its frame is collected keeps its pin; the others end", {
  ref <- rt_table(list(x = rt_array("Float64", 3, 1:3), y = rt_array("Int32", 3, 4:6),
                       s = rt_strings(c("a", "b", "c")), z = rt_array("Float64", 3, 7:9)))
  pins <- settled_pins()
  df <- tarvex_frame(ref)
  y <- df$y
  rm(df)
  gc()
  expect_identical(y, 4:6)
  tarvex_gc_pressure()                 # a tarvex call: what waits ends
  expect_identical(live_pins(), pins + 1)
  rm(y)
  expect_identical(settled_pins(), pins)
})

test_that("the views of a frame keep Julia's columns after Julia drops the table", {
  x <- rt_array("Float64", 4, c(1, 2, 3, 4))
  ref <- rt_table(list(x = x, s = rt_strings(c("a", "b", "c", "d"))))
  df <- tarvex_frame(ref)
  rt_drop(ref)
  rt_drop(x)
  rt_gc()
  gc()
  expect_identical(df$x, c(1, 2, 3, 4))
  expect_identical(sum(df$x), 10)
})

test_that("a frame keeps nothing of the table in Julia beyond its views", {
  skip_unless_julia("needs Julia's weak references")
  ref <- bridge_ref(paste(
    "let c = rand(10), s = [string(i) for i in 1:10];",
    "global tarvex_test_weak = (WeakRef(c), WeakRef(s)); (a = c, s = s) end"))
  df <- tarvex_frame(ref)
  expect_identical(nchar(df$s[10]), 2L)
  tarvex_release(df)
  rm(df)
  rt_drop(ref)
  gc()
  rt_gc()
  expect_identical(rt_eval("map(w -> w.value === nothing, tarvex_test_weak)"), "(true, true)")
})

test_that("what cannot be read refuses the table, naming the column and its type", {
  good <- rt_array("Float64", 3, 1:3)
  cases <- list(
    list(cols = list(a = good, half = rt_array("Float16", 3)), msg = "column half holds a .*Float16"),
    list(cols = list(u = rt_array("Union{Missing, UInt8}", 3, c(1, NA, 2)), a = good),
         msg = "column u holds a .*Union\\{Missing, UInt8\\}"),
    list(cols = list(a = good, big = rt_array("UInt64", 3)), msg = "column big holds a .*UInt64"),
    list(cols = list(a = good, m = rt_array("Float64", c(3, 2))),
         msg = "column m holds a .*Float64.*, not a vector"),
    list(cols = list(a = good, short = rt_array("Float64", 2)),
         msg = "the columns differ in length: a has 3 rows, short 2")
  )
  before <- settled_pins()
  for (case in cases) {
    for (type in c("NamedTuple", "TestTable")) {
      expect_error(tarvex_frame(rt_table(case$cols, type)), paste0("^tarvex: ", case$msg),
                   info = type)
    }
  }
  expect_error(tarvex_frame(good), "reads a NamedTuple of vectors.*this is a .*Float64")
  expect_error(tarvex_frame(rt_value(1.5)), "this is a Float64")
  expect_error(tarvex_frame(1:3), "'x' must be a JuliaObject or its external pointer")
  expect_identical(settled_pins(), before)
})

test_that("a column Julia cannot pin in place is its copy; one it cannot copy either refuses the table", {
  misaligned <- rt_reinterpret(rt_array("UInt8", 40), "Float64", 2, 25)
  row <- rt_view(rt_array("Float64", c(3, 3), 1:9), 1, TRUE)
  pins <- settled_pins()
  df <- tarvex_frame(rt_table(list(x = rt_array("Float64", 3, 1:3), y = row, z = misaligned)),
                     writeable = TRUE)
  expect_identical(tarvex_info(df)$kind, c("writeable view", "converted view", "copy"))
  expect_identical(df$y, c(1, 4, 7))
  expect_identical(df$z[], rt_read(misaligned))
  expect_equal(live_pins() - pins, 3)
  tarvex_release(df)
  expect_identical(live_pins(), pins)
  skip_unless_julia("the stand-in has no array whose elements cannot be read")
  rt_eval("struct TestUnreadable <: AbstractVector{Float64}; n::Int; end
           Base.size(u::TestUnreadable) = (u.n,)
           Base.getindex(u::TestUnreadable, i::Int) = error(\"unreadable\")")
  expect_error(tarvex_frame(rt_eval_ref("(x = [1.0, 2.0, 3.0], y = view([1.0, 2.0, 3.0, 4.0], [4, 1, 2]),
                                          z = TestUnreadable(3))")),
               paste0("^tarvex: column z of the table: Julia pin failed: .*do not lie at fixed ",
                      "strides; collect\\(A\\) of it gives an Array that tarvex can view$"))
  expect_identical(live_pins(), pins)
})

test_that("a column R refuses after Julia pinned the table is named, and no pin stays", {
  skip_unless_standin()
  on.exit(standin_clear_faults())
  ref <- rt_table(list(a = rt_array("Float64", 3, 1:3), b = rt_array("Int32", 3, 1:3)))
  pins <- settled_pins()
  standin_fault("eltype_code", 99)
  expect_error(tarvex_frame(ref), "^tarvex: column a of the table: unsupported element type code 99$")
  expect_identical(live_pins(), pins)
  standin_clear_faults()
  expect_identical(tarvex_frame(ref)$b, 1:3)
})

test_that("a column Julia holds twice is two views of one array", {
  x <- rt_array("Float64", 3, 1:3)
  df <- tarvex_frame(rt_table(list(a = x, b = x)), writeable = TRUE)
  tarvex_set(df$a, 1, 10)
  expect_identical(df$b, c(10, 2, 3))
})

test_that("frames survive R's collector at every allocation", {
  t <- mixed_table()
  local({
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
    df <- tarvex_frame(t$ref)
    s <- sum(df$x) + sum(df$m, na.rm = TRUE)
    gctorture(FALSE)
    expect_identical(df, t$plain)
    expect_identical(s, sum(t$plain$x) + sum(t$plain$m, na.rm = TRUE))
  })
})

test_that("a Ctrl-C that Julia caught during a frame leaves no pin and nothing held in Julia", {
  skip_unless_standin()
  on.exit({ standin_clear_faults(); bind_runtime() })
  interrupted <- function(expr) tryCatch({ expr; "finished" }, interrupt = function(e) "interrupt")
  ref <- rt_table(list(s = rt_strings(c("a", "b"), symbol = TRUE), x = rt_array("Float64", 2, 1:2),
                       y = rt_array("Float64", 2, 3:4)))
  pins <- settled_pins()
  done <- count_of("frame_done")
  standin_fault("pin_throws", 2)
  expect_identical(interrupted(tarvex_frame(ref)), "interrupt")
  expect_equal(live_pins(), pins)
  expect_gt(count_of("frame_done"), done)           # Julia let the table's columns go
  standin_clear_faults()
  # an interrupted release stops there: that pin waits, the next column is left
  df <- tarvex_frame(ref)
  standin_fault("unpin_throws", 2)
  expect_identical(suppressWarnings(interrupted(tarvex_release(df))), "interrupt")
  expect_identical(tarvex_info(df)$released, c(FALSE, TRUE, FALSE))
  standin_clear_faults()
  suppressWarnings(tarvex_release(df))          # and the report of the interrupted unpin
  expect_equal(settled_pins(), pins)
})

test_that("a finalizer that reads a table while another one is read leaves both whole", {
  got <- in_fresh_bound_r(function() {
    compiler::enableJIT(0)
    outer <- rt_table(list(n = rt_array("Float64", 10, 1:10), s = rt_strings(letters[1:10]),
                           k = rt_array("Int32", 10, 1:10)))
    inner <- rt_table(list(m = rt_strings(c("x", "y", "z"))))
    seen <- new.env()
    inside <- wrong <- 0
    # R runs the finalizers that wait at every 1000th evaluation: the
    # padding moves that one across the making of the outer frame.
    for (k in 0:1100) {
      seen$making <- seen$during <- FALSE
      local({
        e <- new.env()
        reg.finalizer(e, function(e) {
          seen$during <- seen$making
          seen$inner <- tarvex::tarvex_frame(inner)$m
        })
      })
      old <- gctorture(TRUE)     # collected inside an allocation, the finalizer waits
      z <- c(1, 2)
      gctorture(old)
      eval(as.call(c(as.name("{"), rep(list(1), k))))
      seen$making <- TRUE
      df <- tryCatch(tarvex::tarvex_frame(outer), error = conditionMessage)
      seen$making <- FALSE
      inside <- inside + seen$during
      wrong <- wrong + !(is.data.frame(df) && identical(df$s, letters[1:10]) &&
                           identical(df$n, as.numeric(1:10)) && identical(df$k, 1:10))
    }
    list(inside = inside, wrong = wrong, inner = seen$inner)
  })
  expect_gt(got$inside, 0)
  expect_identical(got$wrong, 0)
  expect_identical(got$inner, c("x", "y", "z"))
})

test_that("a frame whose making collects keeps its strings when a finalizer then reads a table", {
  big <- rt_array("Float64", 1e6)
  outer <- rt_table(list(n = rt_array("Float64", 10, 1:10),
                         s = rt_strings(letters[1:10]),
                         k = rt_array("Int32", 10, 1:10)))
  inner <- rt_table(list(m = rt_strings(c("x", "y", "z"))))
  base <- settled_bytes()
  pins <- live_pins()
  got <- new.env()
  local_threshold(base + 8e6 + 60)
  local(tarvex(big))                       # garbage that pins 8e6 bytes
  local({
    e <- new.env()
    reg.finalizer(e, function(e) got$inner <- tarvex_frame(inner)$m)
  })
  df <- tarvex_frame(outer)                # pins 120 bytes more: collects
  expect_identical(got$inner, c("x", "y", "z"))   # the finalizer ran in that collection
  expect_identical(df$s, letters[1:10])
  expect_identical(df$n, as.numeric(1:10))
  expect_identical(df$k, 1:10)
  rm(df)
  got$inner <- NULL                        # a view of Julia's strings
  expect_identical(settled_pins(), pins)
})
