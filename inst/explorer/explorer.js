// The explorer's page: JSON laid out to fold and to click for a path, copy
// buttons, and the function list and examples that fill the expression box.
(function () {
  // Lays out the JSON text of `pre` a member or item per line, each token as
  // it was written (escapes, digits and comments included). A line that
  // opens an object or array folds the lines up to its closing bracket. In
  // the document, every key and value carries its path, for a click to put
  // in the expression. A string result is shown as its text. What cannot be
  // read as JSON (a cut at the size shown) is shown as it is.
  function layOut(pre, withPaths, bareString) {
    var text = pre.textContent, at = 0, line = null;
    var root = document.createDocumentFragment(), stack = [root];
    var scalar = /"(?:[^"\\]|\\.)*"|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?|true|false|null/y;
    if (text.length > 2000000) return;
    function add(node) { line.appendChild(node); return node; }
    function words(t) { return add(document.createTextNode(t)); }
    function newLine(depth) {
      line = document.createElement("div");
      line.className = "l";
      line.textContent = "  ".repeat(depth);
      stack[stack.length - 1].appendChild(line);
    }
    function token(kind, t, path) {
      var span = document.createElement("span");
      span.className = kind;
      span.textContent = t;
      if (withPaths && path !== null) span.setAttribute("data-path", path);
      return add(span);
    }
    function fail() { throw new Error("not JSON"); }
    function space() {
      for (;;) {
        var m = /^[ \t\r\n]+/.exec(text.slice(at, at + 4096));
        if (m) { at += m[0].length; continue; }
        var end;
        if (text.startsWith("//", at)) {
          end = text.indexOf("\n", at);
          if (end < 0) end = text.length;
        } else if (text.startsWith("/*", at)) {
          end = text.indexOf("*/", at + 2);
          if (end < 0) fail();
          end += 2;
        } else {
          return;
        }
        if (line) token("c", " " + text.slice(at, end) + " ", null);
        at = end;
      }
    }
    function readScalar() {
      scalar.lastIndex = at;
      var m = scalar.exec(text);
      if (!m) fail();
      at += m[0].length;
      return m[0];
    }
    function member(path, key) {
      var name;
      try { name = JSON.parse(key); } catch (e) { fail(); }
      var id = /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) ? name : key;
      return path === "@" ? id : path + "." + id;
    }
    function value(depth, path) {
      space();
      var open = text[at];
      if (open !== "{" && open !== "[") { token("v", readScalar(), path); return; }
      var close = open === "{" ? "}" : "]";
      at++;
      space();
      if (text[at] === close) { at++; words(open + close); return; }
      words(open);
      line.className = "l fold-open";
      var body = document.createElement("div");
      body.className = "fold-body";
      stack[stack.length - 1].appendChild(body);
      stack.push(body);
      for (var index = 0; ; index++) {
        space();
        newLine(depth + 1);
        var inner;
        if (open === "{") {
          if (text[at] !== '"') fail();
          var key = readScalar();
          inner = member(path, key);
          token("k", key, inner);
          space();
          if (text[at++] !== ":") fail();
          words(": ");
        } else {
          inner = (path === "@" ? "" : path) + "[" + index + "]";
        }
        value(depth + 1, inner);
        space();
        var next = text[at++];
        if (next === ",") { words(","); continue; }
        if (next === close) break;
        fail();
      }
      stack.pop();
      newLine(depth);
      words(close);
    }
    if (text.charCodeAt(0) === 0xFEFF) at = 1;
    space();
    if (bareString && text[at] === '"') {
      try { pre.textContent = JSON.parse(text.trim()); } catch (e) { pre.textContent = text.slice(at + 1); }
      return;
    }
    try {
      newLine(0);
      value(0, "@");
      space();
    } catch (e) {
      // the rest as it is, after what could be laid out
    }
    if (at < text.length) {
      line = document.createElement("div");
      line.className = "l rest";
      line.textContent = text.slice(at);
      root.appendChild(line);
    }
    pre.textContent = "";
    pre.appendChild(root);
  }

  function setExpression(text, replace) {
    var box = document.getElementById("expression");
    if (replace) {
      box.value = text;
    } else {
      var start = box.selectionStart, end = box.selectionEnd;
      box.value = box.value.slice(0, start) + text + box.value.slice(end);
      box.selectionStart = box.selectionEnd = start + text.length;
    }
    box.focus();
    $(box).trigger("change");
  }

  function copyText(text, button) {
    var done = function () { button.textContent = "Copied"; setTimeout(function () { button.textContent = "Copy"; }, 1500); };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, function () { copyBySelection(text) && done(); });
    } else if (copyBySelection(text)) {
      done();
    }
  }

  function copyBySelection(text) {
    var area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    var ok = document.execCommand("copy");
    document.body.removeChild(area);
    return ok;
  }

  document.addEventListener("click", function (event) {
    var target = event.target;
    var path = target.closest("#document [data-path]");
    if (path) {
      setExpression(path.getAttribute("data-path"), true);
    } else {
      var opener = target.closest(".fold-open");
      if (opener) opener.classList.toggle("folded");
    }
    var fn = target.closest(".insert-function");
    if (fn) { event.preventDefault(); setExpression(fn.getAttribute("data-name") + "(", false); }
    var example = target.closest(".use-example");
    if (example) { event.preventDefault(); setExpression(example.getAttribute("data-expression"), true); }
    var copy = target.closest("button.copy");
    if (copy) {
      var source = document.getElementById(copy.getAttribute("data-target"));
      copyText(source.value !== undefined ? source.value : source.innerText, copy);
    }
  });

  $(document).on("shiny:value", function (event) {
    if (event.name === "document" || event.name === "result") {
      var own = event.name === "document";
      setTimeout(function () { layOut(document.getElementById(event.name), own, !own); }, 0);
    }
    if (event.name === "stale") {
      document.getElementById("result").classList.toggle("stale", event.value !== "");
    }
  });
})();
