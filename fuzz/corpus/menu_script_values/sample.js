// Lumora menu data
var theCafe = {"id":42,"ovela_js_update_time":1700000001};
var theGames = [{"pkg_id":10001,"pkg_update_time":5}];
var theProductList = [{"product_id":"cola-05","product_update":1,"product_has_image":1},{"product_update":2}];
var theGameFix = {"cmd_server":"echo x\n"};
