// Start-up of the page, one step per line, in order.
document.title = "Tessary";
