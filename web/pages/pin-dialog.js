// The PIN window's page. Everything it shows comes from its address and is
// set as plain text; the PIN is read from the field once, when the user
// submits, and leaves only inside the submit_pin arguments.
(() => {
  "use strict";

  const UNKNOWN = "(bilinmiyor)";
  const NOT_HERE = "Ravlek web sitesi kartınızın kilidini açamaz.";
  const NOTICES = {
    count_low: {
      title: "Deneme hakkınız azaldı",
      body: "Kartınıza daha önce yanlış PIN girilmiş. PIN'inizi dikkatlice girin; deneme hakkınız biterse kartınız kilitlenir.",
      confirm: null,
    },
    final_try: {
      title: "Son deneme hakkınız",
      body: "Kartınızda yalnızca bir PIN deneme hakkı kaldı. PIN'i yanlış girerseniz kartınız kilitlenir. Kilidin nasıl açılacağı kartınıza ve elektronik sertifika hizmet sağlayıcınıza (ESHS) göre değişir: PUK kodu, ESHS'nin kilit çözme işlemi veya kart yenileme gerekebilir. " + NOT_HERE,
      confirm: "Son deneme hakkım olduğunu ve yanlış PIN'in kartımı kilitleyeceğini anladım, devam etmek istiyorum.",
    },
    unreadable: {
      title: "Kalan PIN deneme hakkınız okunamadı",
      body: "Kartınız kalan deneme hakkını bildirmedi; bu bilgi şu anda bilinmiyor. Son deneme hakkınızdaysanız yanlış girilen PIN kartınızı kilitler. Önce kartı çıkarıp yeniden takmayı deneyin. Kilit açma yolu kartınıza ve ESHS'nize göre değişir; Ravlek web sitesi de kartınızın kilidini açamaz.",
      confirm: "Kalan deneme hakkımın bilinmediğini ve yanlış PIN'in kartımı kilitleyebileceğini anladım, devam etmek istiyorum.",
    },
  };

  const $ = (id) => document.getElementById(id);
  const api = window.ravlek;
  // Without the host's channel the steps still run but nothing is sent.
  const invoke = (name, args) => (api ? api.invoke(name, args) : new Promise(() => {}));

  const params = new URLSearchParams(window.location.search);
  const text = (key) => {
    const v = params.get(key);
    return typeof v === "string" ? v : "";
  };

  const pinField = $("pin");
  const okButton = $("ok");
  const cancelButton = $("cancel");
  const confirmBox = $("confirm-box");
  const switchGroup = $("switch-group");
  const switchList = $("switch-list");

  let submitted = false;
  let needsConfirm = false;

  const switchButtons = () => Array.from(switchList.querySelectorAll("button"));

  function updateControls() {
    okButton.disabled = submitted || (needsConfirm && !confirmBox.checked);
    cancelButton.disabled = submitted;
    pinField.disabled = submitted;
    confirmBox.disabled = submitted;
    for (const b of switchButtons()) b.disabled = submitted;
  }

  function readCards(value) {
    if (!value) return [];
    try {
      const binary = atob(value);
      const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
      const parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
      return Array.isArray(parsed) ? parsed : [];
    } catch (e) {
      return [];
    }
  }

  const str = (v) => (typeof v === "string" ? v : "");

  function buildSwitchButtons(cards) {
    for (const card of cards) {
      if (!card || typeof card !== "object" || typeof card.thumbprint !== "string") continue;
      const thumbprint = card.thumbprint;
      const cardText = str(card.card);
      const name = str(card.name);
      const provider = str(card.provider);
      const button = document.createElement("button");
      button.type = "button";
      const line1 = document.createElement("span");
      line1.className = "line1";
      line1.textContent = cardText || name || UNKNOWN;
      button.appendChild(line1);
      const second = [cardText ? name : "", provider].filter((s) => s !== "").join(" · ");
      if (second !== "") {
        const line2 = document.createElement("span");
        line2.className = "line2";
        line2.textContent = second;
        button.appendChild(line2);
      }
      button.setAttribute("aria-label", "Bu kartla ravlek: " + [cardText, name, provider].filter((s) => s !== "").join(", "));
      button.addEventListener("click", () => switchTo(button, thumbprint));
      switchList.appendChild(button);
    }
    switchGroup.hidden = switchButtons().length === 0;
  }

  function submit() {
    if (submitted) return;
    if (needsConfirm && !confirmBox.checked) {
      confirmBox.focus();
      return;
    }
    if (pinField.value === "") {
      pinField.focus();
      pinField.style.borderColor = "#e53e3e";
      setTimeout(() => {
        pinField.style.borderColor = "";
      }, 1200);
      return;
    }
    submitted = true;
    updateControls();
    const confirmed = !needsConfirm || confirmBox.checked;
    invoke("submit_pin", { pin: pinField.value, confirmed }).then(
      () => {},
      () => {
        submitted = false;
        updateControls();
        // Disabling the field took its focus; give it back for the retry.
        pinField.focus();
      },
    );
  }

  function cancel() {
    if (submitted) return;
    submitted = true;
    updateControls();
    invoke("cancel_pin", {}).catch(() => {});
  }

  function switchTo(button, thumbprint) {
    if (submitted) return;
    submitted = true;
    updateControls();
    invoke("switch_cert", { thumbprint }).then(
      () => {},
      () => {
        button.remove();
        if (switchButtons().length === 0) switchGroup.hidden = true;
        submitted = false;
        updateControls();
        pinField.focus();
      },
    );
  }

  // Fields.
  $("token").textContent = text("token") || UNKNOWN;
  $("signer").textContent = text("signer") || UNKNOWN;
  const cardLine = text("card");
  if (cardLine !== "") {
    $("card").textContent = cardLine;
    $("card-row").hidden = false;
  }

  // Notice.
  const code = text("notice");
  const notice = Object.prototype.hasOwnProperty.call(NOTICES, code) ? NOTICES[code] : null;
  if (notice) {
    const box = $("notice");
    box.classList.add(code);
    $("notice-title").textContent = notice.title;
    $("notice-body").textContent = notice.body;
    if (notice.confirm) {
      $("confirm-text").textContent = notice.confirm;
      $("confirm-row").hidden = false;
      needsConfirm = true;
    }
    box.hidden = false;
  }

  buildSwitchButtons(readCards(text("cards")));

  confirmBox.addEventListener("change", updateControls);
  okButton.addEventListener("click", submit);
  cancelButton.addEventListener("click", cancel);
  pinField.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      submit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      cancel();
    }
  });

  // Keypad: a key never takes the focus; the field keeps it after every key.
  for (const key of $("keypad").querySelectorAll("button")) {
    key.addEventListener("mousedown", (e) => e.preventDefault());
    key.addEventListener("click", () => {
      if (submitted) return;
      if (key.dataset.digit !== undefined) pinField.value += key.dataset.digit;
      else if (key.dataset.key === "clear") pinField.value = "";
      else if (key.dataset.key === "back") pinField.value = pinField.value.slice(0, -1);
      pinField.focus();
    });
  }

  window.addEventListener("beforeunload", () => {
    if (submitted) return;
    submitted = true;
    invoke("cancel_pin", {}).catch(() => {});
  });

  updateControls();
  // The initial focus is set here rather than by an autofocus attribute,
  // whose own (later) focusing could win over ours: with a warning to
  // confirm, İptal gets it (now and once more after the first tasks), so
  // that Enter at first means cancel; otherwise the PIN field.
  const initial = needsConfirm ? cancelButton : pinField;
  initial.focus();
  setTimeout(() => initial.focus(), 0);
})();
