bind_runtime()

# Vectors of Julia strings with missing values in every place, and none.
string_cases <- list(
  none = c("a", "b\u00e9", "", "\u4e2d\u6587", "zz"),
  first = c(NA, "x", "y"),
  last = c("x", "y", NA),
  everywhere = c(NA, "p", NA, "", NA),
  all = c(NA_character_, NA_character_),
  empty = character()
)

test_that("a Julia vector of strings is a read-only character view with NA for missing", {
  for (case in names(string_cases)) {
    x <- string_cases[[case]]
    ref <- rt_strings(x)
    v <- tarvex(ref)
    expect_true(is_tarvex(v), info = case)
    expect_type(v, "character")
    expect_identical(length(v), length(x), info = case)
    expect_identical(tarvex_info(v)$type, if (anyNA(x)) "Union{Missing, String}" else "String",
                     info = case)
    expect_identical(v[rev(seq_along(x))], x[rev(seq_along(x))], info = case)
    if (length(x)) expect_identical(v[[1]], x[[1]], info = case)
    expect_identical(is.na(v), is.na(x), info = case)
    expect_identical(nchar(v), nchar(x), info = case)
    expect_identical(enc2utf8(v[!is.na(v)]), x[!is.na(x)], info = case)
    expect_false(tarvex_info(v)$materialized, info = case)   # elements, one by one
    expect_identical(v, x, info = case)
    expect_identical(paste0(v, "!"), paste0(x, "!"), info = case)
    expect_identical(sort(tarvex(rt_strings(x)), na.last = TRUE), sort(x, na.last = TRUE),
                     info = case)
  }
})

test_that("making a view reads no string; each is made when R first reads it, and kept", {
  # a String with a NUL byte stands for any string R has not read: the view
  # is made, and only reading that element refuses
  ref <- rt_string_bytes(list(charToRaw("old"), as.raw(c(0x61, 0x00, 0x62)), charToRaw("c"),
                              charToRaw("d")))
  v <- tarvex(ref)
  expect_identical(v[[1]], "old")
  expect_error(v[[2]], "element 2 of the Julia strings holds a NUL byte", fixed = TRUE)
  expect_identical(v[c(3, 1)], c("c", "old"))
  # Julia assigns new Strings: an element R has read shows what R read, one
  # it has not shows Julia's new String
  rt_set_string(ref, 1, "new")
  rt_set_string(ref, 2, "fixed")
  expect_identical(rt_string_at(ref, 1), "new")
  expect_identical(v[[1]], "old")
  expect_identical(v[[2]], "fixed")
  expect_identical(v[[4]], "d")
  expect_false(tarvex_info(v)$materialized)
  expect_identical(v[], c("old", "fixed", "c", "d"))
})

test_that("#undef elements read as NA", {
  v <- tarvex(rt_string_bytes(list(NULL, charToRaw("b"), NULL)))
  expect_identical(tarvex_info(v)$type, "String")
  expect_identical(v[], c(NA, "b", NA))
  v <- tarvex(rt_string_bytes(list(NA, NULL, charToRaw("c"))))
  expect_identical(tarvex_info(v)$type, "Union{Missing, String}")
  expect_identical(v[], c(NA, NA, "c"))
})

test_that("valid UTF-8 is marked UTF-8, anything else is kept as bytes", {
  cases <- list(
    ascii = list(bytes = charToRaw("plain"), encoding = "unknown"),
    utf8 = list(bytes = charToRaw("caf\u00e9 \u20ac \U0001f600"), encoding = "UTF-8"),
    latin1 = list(bytes = as.raw(c(0x63, 0x61, 0x66, 0xe9)), encoding = "bytes"),
    truncated = list(bytes = as.raw(c(0x61, 0xe2, 0x82)), encoding = "bytes"),
    overlong = list(bytes = as.raw(c(0xc0, 0xaf)), encoding = "bytes"),
    surrogate = list(bytes = as.raw(c(0xed, 0xa0, 0x80)), encoding = "bytes"),
    beyond = list(bytes = as.raw(c(0xf4, 0x90, 0x80, 0x80)), encoding = "bytes"),
    long_ascii_then_bad = list(bytes = c(charToRaw("0123456789abcdef"), as.raw(0xff)),
                               encoding = "bytes")
  )
  v <- tarvex(rt_string_bytes(lapply(cases, `[[`, "bytes")))
  for (k in seq_along(cases)) {
    info <- names(cases)[k]
    expect_identical(charToRaw(v[[k]]), cases[[k]]$bytes, info = info)
    expect_identical(Encoding(v[[k]]), cases[[k]]$encoding, info = info)
    expect_identical(validUTF8(v[[k]]), cases[[k]]$encoding != "bytes", info = info)
  }
  # a NUL byte anywhere, after ASCII or after bytes that are not UTF-8
  for (bytes in list(as.raw(0), c(charToRaw("abcdefghij"), as.raw(0)), as.raw(c(0xff, 0, 0x41)))) {
    w <- tarvex(rt_string_bytes(list(charToRaw("ok"), bytes)))
    expect_identical(w[[1]], "ok")
    expect_error(w[[2]], "holds a NUL byte, which no R string can hold. Remove it in Julia first",
                 fixed = TRUE)
    expect_error(w[], "element 2 of the Julia strings holds a NUL byte", fixed = TRUE)
  }
})

test_that("assigning into a view of strings gives R a modified copy; Julia keeps its own", {
  ref <- rt_strings(c("a", NA, "c"))
  v <- tarvex(ref)
  w <- v
  w[2] <- "B"
  expect_identical(w, c("a", "B", "c"))
  expect_false(is_tarvex(w))
  expect_identical(v[], c("a", NA, "c"))
  expect_identical(rt_string_at(ref, 2), NA_character_)
  df <- data.frame(s = v)
  df$s[1] <- "z"
  expect_identical(as.character(df$s), c("z", NA, "c"))
  expect_identical(rt_string_at(ref, 1), "a")
  expect_error(tarvex(ref, writeable = TRUE),
               "tarvex: a view of Julia strings cannot be writeable", fixed = TRUE)
  # tarvex_set(), which writes into Julia's memory, refuses and says why
  expect_warning(expect_error(tarvex_set(v, 1, "z"),
                              "tarvex: cannot write into a view of Julia strings", fixed = TRUE),
                 NA)
  expect_identical(v[], c("a", NA, "c"))
})

test_that("R's whole-vector requests make the character vector once and end the pin", {
  ref <- rt_strings(c("k", NA, "m", "k"))
  before <- settled_pins()
  v <- tarvex(ref)
  expect_identical(live_pins(), before + 1)
  expect_identical(v[[3]], "m")
  r_dataptr(v)                                     # as STRING_PTR_RO() asks
  expect_true(tarvex_info(v)$materialized)
  expect_identical(settled_pins(), before)
  expect_identical(v, c("k", NA, "m", "k"))
  expect_output(.Internal(inspect(v)), "tarvex_string (len=4, read-only, released, materialized)",
                fixed = TRUE)
  rt_set_string(ref, 1, "changed")
  expect_identical(v[[1]], "k")
  expect_identical(unique(v), c("k", NA, "m"))
})

test_that("a matrix of strings keeps its shape", {
  skip_unless_julia("the stand-in's strings are vectors")
  m <- tarvex(bridge_ref("[\"a\" \"c\"; \"b\" missing]"))
  expect_identical(m[, ], matrix(c("a", "b", "c", NA), 2))
  expect_identical(dim(m), c(2L, 2L))
})

test_that("release and collection end the pin; a released view refuses access", {
  before <- settled_pins()
  v <- tarvex(rt_strings(c("a", "b")))
  expect_identical(v[[1]], "a")
  tarvex_release(v)
  expect_identical(live_pins(), before)
  expect_error(v[[2]], access_error, fixed = TRUE)
  expect_error(v[[1]], access_error, fixed = TRUE)   # read before, released now
  expect_true(tarvex_info(v)$released)
  expect_output(.Internal(inspect(v)), "tarvex_string (len=2, read-only, released)", fixed = TRUE)
  local({
    w <- tarvex(rt_strings(c("x", NA)))
    expect_identical(w[[1]], "x")
  })
  expect_identical(settled_pins(), before)
})

test_that("release lets go of the strings R read, which the view can no longer show", {
  n <- 1e5
  v <- tarvex(rt_numbered_strings(n))
  cells <- function() gc()[["Ncells", "used"]]
  before <- cells()
  for (i in seq_len(n)) v[[i]]
  read <- cells() - before
  expect_gt(read, n / 2)                # about a string each, kept by the view
  tarvex_release(v)
  expect_lt(cells() - before, read / 10)
  expect_error(v[[1]], access_error, fixed = TRUE)
})

test_that("a table's release lets go of the strings R read from its String columns", {
  n <- 1e5
  df <- tarvex_frame(rt_table(list(s = rt_numbered_strings(n), x = rt_array("Float64", n, 1))))
  cells <- function() gc()[["Ncells", "used"]]
  before <- cells()
  s <- df$s
  for (i in seq_len(n)) s[[i]]
  rm(s)
  read <- cells() - before
  expect_gt(read, n / 2)                # about a string each, kept by the view
  tarvex_release(df)
  expect_lt(cells() - before, read / 10)
  expect_error(df$s[[1]], access_error, fixed = TRUE)
})

test_that("a table's strings are marked as a view's are, and a NUL byte is refused naming its column", {
  latin1 <- as.raw(c(0x63, 0x61, 0x66, 0xe9))
  df <- tarvex_frame(rt_table(list(s = rt_string_bytes(list(latin1, charToRaw("caf\u00e9"), NA)),
                                   n = rt_array("Float64", 3, 1:3))))
  expect_identical(lapply(df$s[1:2], charToRaw), list(latin1, charToRaw("caf\u00e9")))
  expect_identical(Encoding(df$s), c("bytes", "UTF-8", "unknown"))
  expect_identical(is.na(df$s), c(FALSE, FALSE, TRUE))
  expect_identical(toupper(df$s[2]), "CAF\u00c9")
  before <- settled_pins()
  nul <- rt_string_bytes(list(charToRaw("ok"), as.raw(c(0x61, 0, 0x62)), charToRaw("x")))
  # a part of an array of strings is copied: the table is refused
  expect_error(tarvex_frame(rt_table(list(n = rt_array("Float64", 2, 1:2), s = rt_view(nul, 1:2)))),
               "tarvex: element 2 of column s of the table holds a NUL byte", fixed = TRUE)
  expect_identical(settled_pins(), before)
  # a whole one is a view: the element is refused when R reads it
  df <- tarvex_frame(rt_table(list(n = rt_array("Float64", 3, 1:3), s = nul)))
  expect_identical(df$s[c(1, 3)], c("ok", "x"))
  expect_error(df$s[[2]], "tarvex: element 2 of the Julia strings holds a NUL byte", fixed = TRUE)
})

test_that("a pinned vector of strings cannot change size under its view", {
  for (x in list(c("a", "b"), c("a", NA))) {
    ref <- rt_strings(x)
    expect_identical(rt_resize(rt_strings(x), "push!(v, \"c\")"), "")   # unpinned, it can
    v <- tarvex(ref)
    expect_identical(rt_resize(ref, "push!(v, \"c\")"), "cannot resize array with shared data")
    expect_identical(v[], x)
  }
})

test_that("10^6 strings read as R's own, one by one and whole", {
  n <- 1e6
  for (na_every in c(0, 7)) {
    x <- as.character(seq_len(n))
    if (na_every > 0) x[seq_len(n) %% na_every == 0] <- NA
    v <- tarvex(rt_numbered_strings(n, na_every))
    expect_identical(v[c(1, n, n / 2)], x[c(1, n, n / 2)])
    expect_identical(vapply(seq(1, n, by = 9973), function(i) v[[i]], ""), x[seq(1, n, by = 9973)])
    expect_identical(v, x)
    expect_identical(table(is.na(v)), table(is.na(x)))
  }
})

test_that("data.table and dplyr work on views of strings as on plain columns; Julia keeps its own", {
  x <- c("b", NA, "a", "c", "a")
  n <- c(5, 4, 3, 2, 1)
  if (requireNamespace("data.table", quietly = TRUE)) {
    ref <- rt_strings(x)
    dt <- data.table::as.data.table(data.frame(s = tarvex(ref), n = n))
    data.table::set(dt, 2L, "s", "B")                 # writes into the column in place
    data.table::set(dt, which(dt$s == "a"), "n", 0)
    expect_identical(dt$s, c("b", "B", "a", "c", "a"))
    expect_identical(dt$n, c(5, 4, 0, 2, 0))
    expect_identical(rt_string_at(ref, 2), NA_character_)
    expect_identical(tarvex(ref)[], x)
    data.table::setorder(dt, s)
    expect_identical(dt$s, sort(c("b", "B", "a", "c", "a"), method = "radix"))
  }
  if (requireNamespace("dplyr", quietly = TRUE)) {
    ref <- rt_strings(x)
    df <- data.frame(s = tarvex(ref), n = n)
    p <- data.frame(s = x, n = n)
    expect_identical(dplyr::filter(df, s == "a"), dplyr::filter(p, s == "a"))
    expect_identical(dplyr::arrange(df, s), dplyr::arrange(p, s))
    expect_identical(dplyr::mutate(df, s = toupper(s)), dplyr::mutate(p, s = toupper(s)))
    expect_identical(dplyr::count(df, s), dplyr::count(p, s))
    expect_identical(tarvex(ref)[], x)
  }
  skip_if_not(requireNamespace("data.table", quietly = TRUE) || requireNamespace("dplyr", quietly = TRUE),
              "needs data.table or dplyr")
})

# A table with columns of strings (missing values first, last, everywhere
# or nowhere) and numbers, and the plain data frame of the same values.
string_table <- function(n, pattern) {
  words <- c("pear", "apple", "fig", "\u00e9clair", "kiwi", "")
  s <- words[(seq_len(n) * 7) %% length(words) + 1]
  m <- s
  m[switch(pattern, none = integer(), first = 1, last = n,
           everywhere = seq(1, n, by = 3))] <- NA
  x <- (seq_len(n) * 13) %% 11 + 0.5
  ref <- rt_table(list(s = rt_strings(s), m = rt_strings(m), x = rt_array("Float64", n, x)))
  list(ref = ref, plain = data.frame(s = s, m = m, x = x, stringsAsFactors = FALSE))
}

test_that("a table's String columns are read-only views; R's data frame functions agree", {
  for (pattern in c("none", "first", "last", "everywhere")) {
    t <- string_table(30, pattern)
    df <- tarvex_frame(t$ref, writeable = TRUE)
    p <- t$plain
    info <- tarvex_info(df)
    expect_identical(info$kind, c("converted view", "converted view", "writeable view"),
                     info = pattern)
    expect_identical(info$type, c("String", if (pattern == "none") "String" else
                                    "Union{Missing, String}", "Float64"), info = pattern)
    expect_identical(df, p, info = pattern)
    expect_identical(summary(tarvex_frame(t$ref)), summary(p), info = pattern)
    expect_identical(subset(tarvex_frame(t$ref), x > 3 & !is.na(m), select = c(m, s)),
                     subset(p, x > 3 & !is.na(m), select = c(m, s)), info = pattern)
    expect_identical(aggregate(x ~ s, tarvex_frame(t$ref), mean), aggregate(x ~ s, p, mean),
                     info = pattern)
    expect_identical(aggregate(x ~ m, tarvex_frame(t$ref), sum), aggregate(x ~ m, p, sum),
                     info = pattern)
    lookup <- data.frame(s = c("fig", "kiwi", "pear"), rank = 1:3)
    expect_identical(merge(tarvex_frame(t$ref), lookup), merge(p, lookup), info = pattern)
    df <- tarvex_frame(t$ref)
    expect_identical(order(df$m, df$s, na.last = TRUE), order(p$m, p$s, na.last = TRUE),
                     info = pattern)
    df <- tarvex_frame(t$ref)
    expect_identical(split(df$x, df$m), split(p$x, p$m), info = pattern)
    expect_identical(split(tarvex_frame(t$ref), ~s), split(p, ~s), info = pattern)
    expect_identical(table(tarvex_frame(t$ref)$m, useNA = "ifany"), table(p$m, useNA = "ifany"),
                     info = pattern)
    expect_identical(as.matrix(tarvex_frame(t$ref)), as.matrix(p), info = pattern)
    file <- withr::local_tempfile(fileext = ".csv")
    write.csv(tarvex_frame(t$ref), file, row.names = FALSE)
    from_view <- read.csv(file)
    write.csv(p, file, row.names = FALSE)
    expect_identical(from_view, read.csv(file), info = pattern)
    # assignment gives R a modified copy; Julia's column keeps its strings
    df <- tarvex_frame(t$ref)
    df$s[2] <- "changed"
    df[3, "m"] <- "also"
    expect_identical(df$s[1:2], c(p$s[1], "changed"), info = pattern)
    expect_identical(df$m[3], "also", info = pattern)
    expect_identical(tarvex_frame(t$ref)$s, p$s, info = pattern)
    expect_identical(tarvex_frame(t$ref)$m, p$m, info = pattern)
  }
})

test_that("an empty table of strings, and 10^6 rows of them", {
  df <- tarvex_frame(rt_table(list(s = rt_strings(character()), x = rt_array("Float64", 0))))
  expect_identical(df, data.frame(s = character(), x = numeric()))
  expect_identical(tarvex_info(df)$kind, c("converted view", "view"))
  n <- 1e6
  ref <- rt_table(list(s = rt_numbered_strings(n, 7), x = rt_array("Float64", n, 1)))
  df <- tarvex_frame(ref)
  x <- as.character(seq_len(n))
  x[seq_len(n) %% 7 == 0] <- NA
  expect_identical(tarvex_info(df)$kind, c("converted view", "view"))
  expect_identical(df$s[c(1, 7, n)], x[c(1, 7, n)])
  expect_identical(table(nchar(df$s), useNA = "ifany"), table(nchar(x), useNA = "ifany"))
  expect_identical(df$s, x)
})

test_that("release and collection end the pins of a frame's string views", {
  t <- string_table(12, "everywhere")
  before <- settled_pins()
  df <- tarvex_frame(t$ref)
  expect_identical(live_pins() - before, 3)
  expect_identical(df$s[[1]], t$plain$s[[1]])
  tarvex_release(df)
  expect_identical(live_pins(), before)
  expect_identical(tarvex_info(df)$released, c(TRUE, TRUE, TRUE))
  expect_error(df$s[[2]], access_error, fixed = TRUE)
  df <- tarvex_frame(t$ref)
  expect_identical(df$m[2:3], t$plain$m[2:3])
  rm(df)
  expect_identical(settled_pins(), before)
  # the release lets go of the strings R read, which the views cannot show
  n <- 1e5
  df <- tarvex_frame(rt_table(list(s = rt_numbered_strings(n))))
  cells <- function() gc()[["Ncells", "used"]]
  start <- cells()
  for (i in seq_len(n)) df$s[[i]]
  read <- cells() - start
  expect_gt(read, n / 2)
  tarvex_release(df)
  expect_lt(cells() - start, read / 10)
})

test_that("a column R cannot hold refuses the table, names what to do, or is copied or dropped", {
  ref <- rt_table(list(id = rt_array("UInt64", 3, c(1, 2, 3)), s = rt_strings(c("a", NA, "c")),
                       x = rt_array("Float64", 3, c(0.5, 1, 2))))
  pins <- settled_pins()
  # Julia 1.5 writes Array{UInt64,1} for Vector{UInt64}
  expect_error(tarvex_frame(ref), paste0(
    "^tarvex: column id holds a (Vector\\{UInt64\\}|Array\\{UInt64,1\\}), whose elements R has ",
    "no type for: Float64\\.\\(A\\) of it gives an array that tarvex can view; or pass others = ",
    "\"copy\" to tarvex_frame\\(\\) for a character column of string\\(x\\) per element, or ",
    "others = \"drop\" to leave it out$"))
  expect_identical(live_pins(), pins)
  expect_error(tarvex_frame(ref, others = "keep"), "'others' must be", fixed = FALSE)
  copied <- tarvex_frame(ref, others = "copy")
  expect_identical(copied, data.frame(id = c("1", "2", "3"), s = c("a", NA, "c"), x = c(0.5, 1, 2)))
  expect_identical(tarvex_info(copied)$kind, c("copy", "converted view", "view"))
  dropped <- tarvex_frame(ref, others = "drop")
  expect_identical(dropped, data.frame(s = c("a", NA, "c"), x = c(0.5, 1, 2)))
  expect_identical(names(tarvex_frame(ref, others = "d")), c("s", "x"))
  # with every column left out, the frame keeps the table's rows
  none <- tarvex_frame(rt_table(list(id = rt_array("UInt64", 3, c(1, 2, 3)))), others = "drop")
  expect_identical(dim(none), c(3L, 0L))
  tarvex_release(copied)
  tarvex_release(dropped)
  expect_identical(settled_pins(), pins)
})

test_that("Char, Symbol and other strings are copies; Julia's own element types where R has none", {
  skip_unless_julia("needs Julia's Char, SubString and Float16")
  ref <- rt_eval_ref(paste(
    "(c = ['a', '\u00e9', 'z'], y = [:p, :q, :r], sub = SubString.([\"ab\", \"cd\", \"ef\"], 2),",
    "h = Float16[1.5, 2, 3], s = view([\"u\", \"v\", \"w\", \"x\"], 2:4), t = [(1, 2), (3, 4), (5, 6)])"))
  expect_error(tarvex_frame(ref), "column h holds a (Vector\\{Float16\\}|Array\\{Float16,1\\}), whose")
  df <- tarvex_frame(ref, others = "copy")
  expect_identical(df, data.frame(c = c("a", "\u00e9", "z"), y = c("p", "q", "r"),
                                  sub = c("b", "d", "f"), h = c("1.5", "2.0", "3.0"),
                                  s = c("v", "w", "x"), t = c("(1, 2)", "(3, 4)", "(5, 6)")))
  expect_identical(tarvex_info(df)$kind, rep("copy", 6))
  expect_identical(names(tarvex_frame(ref, others = "drop")), c("c", "y", "sub", "s"))
})
