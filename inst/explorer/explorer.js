// The explorer's page: folding of pretty JSON, copy buttons, and the
// function list and examples that fill the expression box.
(function () {
  // Each line of `pre` that opens an object or array gets a toggle that
  // hides the lines up to its closing bracket.
  function makeFoldable(pre) {
    var lines = pre.textContent.split("\n");
    if (lines.length < 3 || lines.length > 50000) return;
    var root = document.createDocumentFragment();
    var stack = [root];
    lines.forEach(function (line) {
      var trimmed = line.trim();
      if (/^[\]}]/.test(trimmed) && stack.length > 1) stack.pop();
      var div = document.createElement("div");
      div.className = "l";
      div.textContent = line;
      stack[stack.length - 1].appendChild(div);
      if (/[\[{]$/.test(trimmed)) {
        div.className = "l fold-open";
        var body = document.createElement("div");
        body.className = "fold-body";
        stack[stack.length - 1].appendChild(body);
        stack.push(body);
      }
    });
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
    var opener = target.closest(".fold-open");
    if (opener) opener.classList.toggle("folded");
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
      setTimeout(function () { makeFoldable(document.getElementById(event.name)); }, 0);
    }
    if (event.name === "stale") {
      document.getElementById("result").classList.toggle("stale", event.value !== "");
    }
  });
})();
